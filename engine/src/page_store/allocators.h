// Allocators: the region tracker and one BuddyAllocator per region of the layout, in region
// order. Not thread-safe: the page store holds them under its state mutex.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "page_store/buddy_allocator.h"
#include "page_store/layout.h"
#include "page_store/page_number.h"
#include "page_store/region_tracker.h"
#include "pelm/error.h"

namespace pelm {

class PagedCachedFile;

class Allocators {
 public:
  // Fresh allocators for a new layout: every data page free.
  explicit Allocators(const DatabaseLayout& layout);
  Allocators(RegionTracker tracker, std::vector<BuddyAllocator> regions)
      : region_tracker_(std::move(tracker)), region_allocators_(std::move(regions)) {}

  // Follows the layout when the file grows or shrinks.
  void resize_to(const DatabaseLayout& new_layout);

  // Writes the tracker image into the region-tracker page and each allocator into its region
  // header, through the write buffer; nothing is flushed.
  StorageResult<void> flush_to(PageNumber region_tracker_page, const DatabaseLayout& layout,
                               PagedCachedFile& storage) const;

  RegionTracker& region_tracker() noexcept { return region_tracker_; }
  const RegionTracker& region_tracker() const noexcept { return region_tracker_; }
  std::vector<BuddyAllocator>& region_allocators() noexcept { return region_allocators_; }
  const std::vector<BuddyAllocator>& region_allocators() const noexcept { return region_allocators_; }

  friend bool operator==(const Allocators&, const Allocators&) = default;

 private:
  RegionTracker region_tracker_;
  std::vector<BuddyAllocator> region_allocators_;
};

}  // namespace pelm
