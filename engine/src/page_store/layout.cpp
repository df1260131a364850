/*
 * Builds and queries the file geometry. calculate() sizes a new layout from a requested number of
 * usable bytes, and recalculate() rebuilds one from an existing file length and the header's
 * region fields. The other methods map region indexes and page numbers onto that layout. Broken
 * invariants are fatal assertions, not error results.
 */
#include "page_store/layout.h"

#include <limits>

#include "page_store/region_header.h"
#include "util/assert.h"

namespace pelm {

namespace {

// Region and page counts are stored in 32-bit fields; a larger value is a fatal assertion.
std::uint32_t to_u32(std::uint64_t v) {
  PELM_ASSERT(v <= std::numeric_limits<std::uint32_t>::max(), "layout field {} exceeds 32 bits", v);
  return static_cast<std::uint32_t>(v);
}

// Rounds up, e.g. ceil_div(10000, 4096) = 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

RegionLayout::RegionLayout(std::uint32_t num_pages_, std::uint32_t header_pages_, std::uint32_t page_size_)
    : num_pages(num_pages_), header_pages(header_pages_), page_size(page_size_) {
  PELM_ASSERT(num_pages > 0, "a region has at least one data page");
}

DatabaseLayout::DatabaseLayout(RegionLayout full_region, std::uint32_t full_region_count,
                               std::optional<RegionLayout> trailing_region)
    : full_region_(full_region), full_region_count_(full_region_count), trailing_region_(trailing_region) {
  if (trailing_region_) {
    PELM_ASSERT(trailing_region_->header_pages == full_region_.header_pages);
    PELM_ASSERT(trailing_region_->page_size == full_region_.page_size);
  }
}

DatabaseLayout DatabaseLayout::calculate(std::uint64_t desired_usable_bytes, std::uint32_t page_capacity,
                                         std::uint32_t page_size) {
  const std::uint32_t header = RegionHeader::header_pages_expensive(page_size, page_capacity);
  const RegionLayout full(page_capacity, header, page_size);
  const std::uint64_t region_bytes = std::uint64_t{page_capacity} * page_size;
  // A request that fits one region gives zero full regions and a single trailing region sized to
  // need. A request of 0 bytes yields 0 pages, which RegionLayout rejects.
  if (desired_usable_bytes <= region_bytes) {
    const auto pages = to_u32(ceil_div(desired_usable_bytes, page_size));
    return DatabaseLayout(full, 0, RegionLayout(pages, header, page_size));
  }
  // Example with page_capacity 1024 and page_size 4096 (4194304-byte regions): 10000000 bytes give
  // 2 full regions and a rest of 1611392 bytes, rounded up to a 394-page trailing region. An exact
  // multiple gets no trailing region.
  const auto full_count = to_u32(desired_usable_bytes / region_bytes);
  const std::uint64_t rest = desired_usable_bytes % region_bytes;
  if (rest == 0) return DatabaseLayout(full, full_count, std::nullopt);
  return DatabaseLayout(full, full_count, RegionLayout(to_u32(ceil_div(rest, page_size)), header, page_size));
}

DatabaseLayout DatabaseLayout::recalculate(std::uint64_t file_len, std::uint32_t region_header_pages,
                                           std::uint32_t region_max_data_pages, std::uint32_t page_size) {
  const RegionLayout full(region_max_data_pages, region_header_pages, page_size);
  const std::uint64_t region_size = full.len();
  PELM_ASSERT(file_len >= page_size, "a file of {} bytes has no header page", file_len);
  // The first page_size bytes are the super-header page and belong to no region.
  const std::uint64_t rest = file_len - page_size;
  const auto full_count = to_u32(rest / region_size);
  const std::uint64_t tail = rest % region_size;
  // Example with page_size 4096, one header page and 1024 data pages: a tail of 12288 bytes holds
  // the header page plus 2 data pages. A tail under 8192 bytes cannot hold even one data page and
  // is ignored.
  if (tail < (std::uint64_t{region_header_pages} + 1) * page_size) {
    return DatabaseLayout(full, full_count, std::nullopt);
  }
  const auto pages = to_u32((tail - std::uint64_t{region_header_pages} * page_size) / page_size);
  return DatabaseLayout(full, full_count, RegionLayout(pages, region_header_pages, page_size));
}

const RegionLayout& DatabaseLayout::region_layout(std::uint32_t region) const {
  PELM_ASSERT(region < num_regions(), "region {} of {}", region, num_regions());
  // The trailing region, when present, has index full_region_count_, one past the last full
  // region.
  if (trailing_region_ && region == full_region_count_) return *trailing_region_;
  return full_region_;
}

std::uint64_t DatabaseLayout::usable_pages() const noexcept {
  std::uint64_t pages = std::uint64_t{full_region_count_} * full_region_.num_pages;
  if (trailing_region_) pages += trailing_region_->num_pages;
  return pages;
}

std::uint64_t DatabaseLayout::len() const {
  const std::uint32_t n = num_regions();
  PELM_ASSERT(n > 0, "a layout without regions has no length");
  const RegionLayout& last = region_layout(n - 1);
  // Every region before the last is full-sized, so only the last region's length is looked up.
  return std::uint64_t{page_size()} + std::uint64_t{n - 1} * full_region_.len() + last.len();
}

bool DatabaseLayout::contains(PageNumber page) const noexcept {
  // The region is checked before any region layout is read, so an out-of-range region returns
  // false rather than asserting.
  if (page.page_order > kMaxPageOrder || page.region >= num_regions()) return false;
  const std::uint32_t pages =
      (trailing_region_ && page.region == full_region_count_) ? trailing_region_->num_pages : full_region_.num_pages;
  // A block of order k at index i ends at page (i+1)*2^k - 1; e.g. order 2, index 3 ends at page
  // 15 and fits only if the region has at least 16 data pages.
  return ((std::uint64_t{page.page_index} + 1) << page.page_order) <= pages;
}

}  // namespace pelm
