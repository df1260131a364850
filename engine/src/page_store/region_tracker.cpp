/*
 * Keeps one BtreeBitmap per allocation order, all of the same length and indexed by region, where
 * a set bit means that region has no known free block of that order. mark_free clears a bit
 * downward through the orders and mark_full sets it upward, so a clear bit at some order always
 * comes with clear bits at every smaller order. to_vec and from_page carry the bitmaps to and from
 * the region-tracker page as an 8-byte header followed by equal-length images.
 */
#include "page_store/region_tracker.h"

#include <limits>

#include "util/assert.h"
#include "util/le.h"

namespace pelm {

// Every order gets a bitmap of `capacity` bits, which is why capacity() can read the length of
// order 0 alone.
RegionTracker::RegionTracker(std::uint32_t capacity, std::uint32_t orders) {
  order_trackers_.reserve(orders);
  for (std::uint32_t i = 0; i < orders; ++i) order_trackers_.emplace_back(capacity);
}

std::optional<std::uint32_t> RegionTracker::find_free(std::uint8_t order) const {
  PELM_ASSERT(order < order_trackers_.size());
  return order_trackers_[order].find_first_unset();
}

void RegionTracker::mark_free(std::uint8_t order, std::uint32_t region) {
  PELM_ASSERT(order < kRegionTrackerOrders, "order {} out of range", order);
  // A free block of some order can be split into blocks of every smaller order, so bits 0 .. order
  // are cleared; e.g. freeing an order-3 block clears the bits of orders 0, 1, 2 and 3.
  for (std::uint8_t k = 0; k <= order; ++k) order_trackers_[k].clear(region);
}

void RegionTracker::mark_full(std::uint8_t order, std::uint32_t region) {
  PELM_ASSERT(order < order_trackers_.size(), "order {} out of range", order);
  // Having no free block of `order` also means having none larger, so every higher order is set as
  // well; after a failed order-2 allocation, requests of order 2 or more stop being sent to this
  // region.
  for (std::size_t k = order; k < order_trackers_.size(); ++k) order_trackers_[k].set(region);
}

bool RegionTracker::has_free_region_from(std::uint32_t first) const {
  for (const auto& t : order_trackers_) {
    if (t.any_unset_from(first)) return true;
  }
  return false;
}

void RegionTracker::ensure_capacity(std::uint32_t region) {
  while (region >= capacity()) {
    // The new length is 128 bits for each existing leaf word of order 0. The loop repeats until
    // region < capacity(), so a region far past the end can take several rounds.
    const std::uint64_t grown = 128 * std::uint64_t{order_trackers_[0].leaf().word_count()};
    PELM_ASSERT(grown > capacity() && grown <= std::numeric_limits<std::uint32_t>::max());
    std::vector<BtreeBitmap> next;
    next.reserve(order_trackers_.size());
    for (const auto& old : order_trackers_) {
      BtreeBitmap bigger(static_cast<std::uint32_t>(grown));
      // Only clear bits are copied, each through clear(); every other position keeps the value the
      // new bitmap starts with.
      for (std::uint32_t i = 0; i < old.len(); ++i) {
        if (!old.get(i)) bigger.clear(i);
      }
      next.push_back(std::move(bigger));
    }
    order_trackers_ = std::move(next);
  }
}

std::size_t RegionTracker::serialized_len() const noexcept {
  // Eight bytes for the order count and the image length, plus one image per order, each assumed
  // to be as long as the image of order 0.
  return 8 + order_trackers_.size() * order_trackers_[0].serialized_len();
}

std::vector<std::uint8_t> RegionTracker::to_vec() const {
  const std::size_t image_len = order_trackers_[0].serialized_len();
  PELM_ASSERT(image_len <= std::numeric_limits<std::uint32_t>::max());
  std::vector<std::uint8_t> out(8);
  util::store_le32(out.data(), static_cast<std::uint32_t>(order_trackers_.size()));
  util::store_le32(out.data() + 4, static_cast<std::uint32_t>(image_len));
  out.reserve(serialized_len());
  for (const auto& t : order_trackers_) {
    const std::size_t before = out.size();
    t.write_to(out);
    // The header stores a single image length for all orders, so one image of a different length
    // would shift every later image that from_page reads.
    PELM_ASSERT(out.size() - before == image_len, "region tracker images differ in length");
  }
  return out;
}

StorageResult<RegionTracker> RegionTracker::from_page(std::span<const std::uint8_t> bytes) {
  auto bad = [](std::string what) {
    return std::unexpected(StorageError::corrupted(fmt::format("malformed region tracker page: {}", what)));
  };
  if (bytes.size() < 8) return bad("truncated header");
  const std::uint32_t orders = util::load_le32(bytes.data());
  const std::uint32_t image_len = util::load_le32(bytes.data() + 4);
  if (orders != kRegionTrackerOrders) return bad(fmt::format("{} orders", orders));
  // A zero length is refused, and the product is taken in 64 bits so that a large count times a
  // large length cannot wrap past the check; e.g. 21 images of 200 bytes need 4200 bytes after the
  // 8-byte header.
  if (image_len == 0 || std::uint64_t{orders} * image_len > bytes.size() - 8) {
    return bad(fmt::format("{} images of {} bytes", orders, image_len));
  }
  std::vector<BtreeBitmap> trackers;
  trackers.reserve(orders);
  for (std::uint32_t i = 0; i < orders; ++i) {
    auto bitmap = BtreeBitmap::from_bytes(bytes.subspan(8 + std::size_t{i} * image_len, image_len));
    if (!bitmap) return std::unexpected(bitmap.error());
    // Each bitmap must use exactly image_len bytes and have as many bits as order 0, so that
    // capacity() describes every order.
    if (bitmap->serialized_len() != image_len || (i > 0 && bitmap->len() != trackers[0].len())) {
      return bad(fmt::format("image of order {} does not fit the others", i));
    }
    trackers.push_back(std::move(*bitmap));
  }
  return RegionTracker(std::move(trackers));
}

}  // namespace pelm
