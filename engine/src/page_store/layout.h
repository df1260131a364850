// File geometry: one header page, then regions of equal size; the last region may be a shorter
// trailing region. Region i starts at page_size + i * region_size, with its header pages first
// and its data pages after them.
#pragma once

#include <cstdint>
#include <optional>

#include "page_store/page_number.h"

namespace pelm {

// The geometry of one region. num_pages is always greater than 0.
struct RegionLayout {
  std::uint32_t num_pages;
  std::uint32_t header_pages;
  std::uint32_t page_size;

  RegionLayout(std::uint32_t num_pages_, std::uint32_t header_pages_, std::uint32_t page_size_);

  // Bytes the region occupies: header and data pages.
  std::uint64_t len() const noexcept { return (std::uint64_t{num_pages} + header_pages) * page_size; }
  std::uint64_t data_section_offset() const noexcept { return std::uint64_t{header_pages} * page_size; }
  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
};

class DatabaseLayout {
 public:
  // The trailing region, when present, shares the full region's header pages and page size.
  DatabaseLayout(RegionLayout full_region, std::uint32_t full_region_count,
                 std::optional<RegionLayout> trailing_region);

  // A layout with at least desired_usable_bytes of data pages; page_capacity is the data page
  // count of a full region.
  static DatabaseLayout calculate(std::uint64_t desired_usable_bytes, std::uint32_t page_capacity,
                                  std::uint32_t page_size);
  // The layout that a file of file_len bytes holds; a tail too short for the header pages and one
  // data page, and a partial last page, are ignored.
  static DatabaseLayout recalculate(std::uint64_t file_len, std::uint32_t region_header_pages,
                                    std::uint32_t region_max_data_pages, std::uint32_t page_size);

  const RegionLayout& full_region_layout() const noexcept { return full_region_; }
  std::uint32_t full_region_count() const noexcept { return full_region_count_; }
  const std::optional<RegionLayout>& trailing_region_layout() const noexcept { return trailing_region_; }
  std::uint32_t num_regions() const noexcept { return full_region_count_ + (trailing_region_ ? 1 : 0); }
  // The layout of region i: the trailing region's for the last index when there is one.
  const RegionLayout& region_layout(std::uint32_t region) const;
  std::uint32_t header_pages() const noexcept { return full_region_.header_pages; }
  std::uint32_t page_size() const noexcept { return full_region_.page_size; }
  // Data pages of the whole file.
  std::uint64_t usable_pages() const noexcept;
  // Bytes of the whole file; a layout without any region is a fatal assertion.
  std::uint64_t len() const;

  // Whether `page` names a block inside this layout: order at most 20, an existing region, and
  // the whole block inside that region's data pages.
  bool contains(PageNumber page) const noexcept;

  friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;

 private:
  RegionLayout full_region_;
  std::uint32_t full_region_count_;
  std::optional<RegionLayout> trailing_region_;
};

}  // namespace pelm
