/*
 * Keeps one buddy allocator per region of the file, and a region tracker that records, for each
 * region, the largest free block order, so allocation can pick a region without scanning the
 * others. resize_to keeps both in step when the layout grows or shrinks. flush_to writes the
 * tracker image and each region's header through the file cache.
 */
#include "page_store/allocators.h"

#include <algorithm>

#include "page_store/cached_file.h"
#include "page_store/region_header.h"
#include "util/assert.h"

namespace pelm {

// Each allocator is given its region's real page count and the page count of a full region; the
// tracker holds at least kRegionTrackerMinCapacity regions.
Allocators::Allocators(const DatabaseLayout& layout)
    : region_tracker_(std::max(layout.num_regions(), kRegionTrackerMinCapacity), kRegionTrackerOrders) {
  const std::uint32_t capacity = layout.full_region_layout().num_pages;
  for (std::uint32_t i = 0; i < layout.num_regions(); ++i) {
    region_allocators_.emplace_back(layout.region_layout(i).num_pages, capacity);
    region_tracker_.mark_free(region_allocators_.back().max_order(), i);
  }
}

void Allocators::resize_to(const DatabaseLayout& new_layout) {
  const std::uint32_t new_count = new_layout.num_regions();
  const auto old_count = static_cast<std::uint32_t>(region_allocators_.size());
  bool shrink = new_count < old_count;
  // With equal region counts, only the last region can change size; comparing its page count
  // decides whether the layout grows, shrinks or stays the same.
  if (new_count == old_count) {
    const std::uint32_t new_last = new_layout.region_layout(new_count - 1).num_pages;
    const std::uint32_t old_last = region_allocators_.back().len();
    if (new_last == old_last) return;
    shrink = new_last < old_last;
  }

  // Example: three regions whose last one grows from 100 to 150 pages take this path; only region
  // 2 is resized and registered again.
  if (!shrink) {
    const std::uint32_t capacity = new_layout.full_region_layout().num_pages;
    for (std::uint32_t i = 0; i < new_count; ++i) {
      const std::uint32_t pages = new_layout.region_layout(i).num_pages;
      if (i < old_count) {
        BuddyAllocator& allocator = region_allocators_[i];
        // On the growth path, no existing region may lose pages.
        PELM_ASSERT(pages >= allocator.len(), "region {} would shrink from {} to {} pages", i, allocator.len(), pages);
        if (pages == allocator.len()) continue;
        allocator.resize(pages);
        const auto order = allocator.highest_free_order();
        PELM_ASSERT(order.has_value(), "grown region {} has no free block", i);
        region_tracker_.mark_free(*order, i);
      } else {
        BuddyAllocator allocator(pages, capacity);
        // The tracker is widened before the new region's index is marked.
        region_tracker_.ensure_capacity(i);
        const auto order = allocator.highest_free_order();
        PELM_ASSERT(order.has_value(), "new region {} has no free block", i);
        region_tracker_.mark_free(*order, i);
        region_allocators_.push_back(std::move(allocator));
      }
    }
    return;
  }

  // Removed regions are marked full at order 0 in the tracker, so they are never chosen for
  // allocation.
  for (std::uint32_t i = new_count; i < old_count; ++i) region_tracker_.mark_full(0, i);
  region_allocators_.erase(region_allocators_.begin() + new_count, region_allocators_.end());
  const std::uint32_t last = new_layout.region_layout(new_count - 1).num_pages;
  // The last remaining region may be partial under the new layout, so its allocator is shrunk to
  // match.
  if (region_allocators_.back().len() > last) region_allocators_.back().resize(last);
}

StorageResult<void> Allocators::flush_to(PageNumber region_tracker_page, const DatabaseLayout& layout,
                                         PagedCachedFile& storage) const {
  const std::uint64_t page_size = layout.page_size();
  const std::uint64_t region_size = layout.full_region_layout().len();
  const std::uint64_t header_bytes = layout.full_region_layout().data_section_offset();
  {
    // The tracker page sits inside a region's data section, so its byte range is computed from the
    // page size, the region size and the region header length.
    const auto range = region_tracker_page.address_range(page_size, region_size, header_bytes);
    auto page = storage.write(range.offset, range.length, false);
    if (!page) return std::unexpected(std::move(page.error()));
    const std::vector<std::uint8_t> image = region_tracker_.to_vec();
    auto mem = page->mem_mut();
    PELM_ASSERT(image.size() <= mem.size(), "a region tracker image of {} bytes exceeds page {}", image.size(),
                region_tracker_page);
    std::copy(image.begin(), image.end(), mem.begin());
  }
  PELM_ASSERT(region_allocators_.size() == layout.num_regions(), "{} allocators for {} regions",
              region_allocators_.size(), layout.num_regions());
  for (std::uint32_t i = 0; i < region_allocators_.size(); ++i) {
    // Region i's header starts after the file's first page, at page_size + i * region_size; i is
    // widened to 64 bits, so the product cannot overflow 32 bits.
    auto page = storage.write(page_size + i * region_size, header_bytes, false);
    if (!page) return std::unexpected(std::move(page.error()));
    RegionHeader::encode(region_allocators_[i], page->mem_mut());
  }
  return {};
}

}  // namespace pelm
