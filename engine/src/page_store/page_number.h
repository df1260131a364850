// PageNumber: the address of an allocated block of 2^order pages. Packed on disk as one
// little-endian u64: index in bits 0-19, region in bits 20-39, order in bits 59-63.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <fmt/format.h>

namespace pelm {

inline constexpr std::uint8_t kMaxPageOrder = 20;  // MAX_PAGE_ORDER

struct PageNumber {
  std::uint32_t region = 0;
  std::uint32_t page_index = 0;  // in blocks of this page's own size
  std::uint8_t page_order = 0;   // the block spans page_size << page_order bytes

  static constexpr std::size_t kSerializedSize = 8;

  constexpr PageNumber() = default;
  constexpr PageNumber(std::uint32_t region_, std::uint32_t page_index_, std::uint8_t page_order_)
      : region(region_), page_index(page_index_), page_order(page_order_) {}

  constexpr std::uint64_t to_le() const noexcept {
    return (std::uint64_t{page_index} & 0xFFFFF) | ((std::uint64_t{region} & 0xFFFFF) << 20) |
           ((std::uint64_t{page_order} & 0x1F) << 59);
  }
  // Decodes any u64. The result may name a block outside the file: values read from a file are
  // checked against the layout before use (the page store refuses them as corrupted).
  static constexpr PageNumber from_le(std::uint64_t v) noexcept {
    const auto order = static_cast<std::uint8_t>(v >> 59);
    const auto region = static_cast<std::uint32_t>((v >> 20) & 0xFFFFF);
    const auto index = static_cast<std::uint32_t>(v & (0xFFFFFu >> order));
    return PageNumber(region, index, order);
  }

  std::array<std::uint8_t, kSerializedSize> to_le_bytes() const noexcept;
  // Reads the first 8 bytes of `bytes`, which must hold at least that many.
  static PageNumber from_le_bytes(std::span<const std::uint8_t> bytes) noexcept;

  // Order at most 20 and index inside a region of 2^20 pages at this order.
  constexpr bool is_well_formed() const noexcept {
    return page_order <= kMaxPageOrder && region < (1u << 20) && page_index < (1u << (kMaxPageOrder - page_order));
  }

  // Byte offset and length of the block in the file.
  struct ByteRange {
    std::uint64_t offset;
    std::uint64_t length;
  };
  constexpr ByteRange address_range(std::uint64_t page_size, std::uint64_t region_size,
                                    std::uint64_t region_header_bytes) const noexcept {
    const std::uint64_t length = page_size << page_order;
    return ByteRange{
        page_size + std::uint64_t{region} * region_size + region_header_bytes + std::uint64_t{page_index} * length,
        length};
  }

  // "r{region}.{index}/{order}"
  std::string to_string() const;

  friend constexpr auto operator<=>(const PageNumber&, const PageNumber&) = default;
};

}  // namespace pelm

template <>
struct std::hash<pelm::PageNumber> {
  std::size_t operator()(const pelm::PageNumber& p) const noexcept { return std::hash<std::uint64_t>{}(p.to_le()); }
};

template <>
struct fmt::formatter<pelm::PageNumber> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const pelm::PageNumber& p, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
