// RegionTracker: per allocation order, which regions may still serve a block of that order.
// Bit r of order k clear: region r may have a free block of order k or larger (a hint that an
// allocation checks against the region's allocator); set: it is known to have none. Capacity is
// at least 1000 regions and grows by doubling.
//
// Region-tracker page image: u32 order count n (21), u32 length b of one bitmap image, then the
// n BtreeBitmap images of orders 0 .. n-1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "page_store/bitmap.h"
#include "pelm/error.h"

namespace pelm {

inline constexpr std::uint32_t kRegionTrackerMinCapacity = 1000;  // REGION_TRACKER_MIN_CAPACITY
inline constexpr std::uint32_t kRegionTrackerOrders = 21;         // MAX_PAGE_ORDER + 1

class RegionTracker {
 public:
  RegionTracker(std::uint32_t capacity, std::uint32_t orders);

  // The lowest region whose bit for `order` is clear.
  std::optional<std::uint32_t> find_free(std::uint8_t order) const;
  // Clears the region's bit for orders 0 .. order.
  void mark_free(std::uint8_t order, std::uint32_t region);
  // Sets the region's bit for orders order .. 20.
  void mark_full(std::uint8_t order, std::uint32_t region);

  std::uint32_t capacity() const noexcept { return order_trackers_[0].len(); }
  // Whether any region at or after `first` is marked free in any order.
  bool has_free_region_from(std::uint32_t first) const;
  // Doubles the capacity (rounded up to whole words) until `region` fits; clear bits are kept.
  void ensure_capacity(std::uint32_t region);

  std::size_t serialized_len() const noexcept;
  std::vector<std::uint8_t> to_vec() const;
  // Refuses a page whose counts or images do not decode or do not agree with each other.
  static StorageResult<RegionTracker> from_page(std::span<const std::uint8_t> bytes);

  friend bool operator==(const RegionTracker&, const RegionTracker&) = default;

 private:
  explicit RegionTracker(std::vector<BtreeBitmap> trackers) : order_trackers_(std::move(trackers)) {}
  std::vector<BtreeBitmap> order_trackers_;
};

}  // namespace pelm
