// What every tree page shares: the kind byte, the pending-checksum placeholder, byte ranges and
// bounds-checked little-endian reads (a damaged page must never make a reader leave its block).
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "page_store/checksum.h"
#include "pelm/types.h"
#include "util/le.h"

namespace pelm {

// Byte 0 of every tree page.
inline constexpr std::uint8_t LEAF = 1;
inline constexpr std::uint8_t BRANCH = 2;

// Stands in a parent's child slot, or in a root header, for a page written in the running write
// transaction until the commit computes its real checksum.
inline constexpr Checksum128 PENDING_CHECKSUM = 999;

// Deeper trees only come from damaged pages (a branch pointing back up, for one).
inline constexpr std::size_t kMaxTreeDepth = 64;

using MutableByteView = std::span<std::uint8_t>;

// The order of a tree's keys on their encoded bytes (Key<K>::compare).
using KeyCompare = std::strong_ordering (*)(ByteView, ByteView);

// Whether a tree's key order is the plain byte order of byte-string keys (compare_bytes), which
// the page searches then compare inline instead of through the pointer.
inline bool is_byte_order(KeyCompare compare) {
  return compare == &Key<ByteView>::compare || compare == &Key<std::string_view>::compare;
}

// compare_bytes, with the first eight bytes compared as one big-endian word: for most keys they
// decide, without a call.
inline std::strong_ordering compare_bytes_inline(ByteView a, ByteView b) {
  if (a.size() >= 8 && b.size() >= 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if constexpr (std::endian::native == std::endian::little) {
      x = std::byteswap(x);
      y = std::byteswap(y);
    }
    if (x != y) return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_bytes(a, b);
}

// The fixed widths and the key order of one tree: all the tree code needs of its key and value
// types.
struct TreeLayout {
  Width key_width;
  Width value_width;
  KeyCompare compare;

  template <StoredKey K, StoredValue V>
  static TreeLayout of() {
    return TreeLayout{Value<K>::width(), Value<V>::width(), &Key<K>::compare};
  }
};

// A half-open range of absolute offsets inside a page.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The u16 / u32 / u64 at `offset`, or none when it does not lie wholly inside the page.
inline std::optional<std::uint32_t> read_u32(ByteView page, std::size_t offset) {
  if (offset > page.size() || page.size() - offset < 4) return std::nullopt;
  return util::load_le32(page.data() + offset);
}
inline std::optional<std::uint64_t> read_u64(ByteView page, std::size_t offset) {
  if (offset > page.size() || page.size() - offset < 8) return std::nullopt;
  return util::load_le64(page.data() + offset);
}

// The bytes [range.start, range.end) when they lie inside the page.
inline std::optional<ByteView> slice(ByteView page, ByteRange range) {
  if (range.start > range.end || range.end > page.size()) return std::nullopt;
  return page.subspan(range.start, range.end - range.start);
}

// The midpoint of [lo, hi) without overflow, as every binary search of the engine takes it.
inline std::size_t midpoint(std::size_t lo, std::size_t hi) { return (lo & hi) + ((lo ^ hi) >> 1); }

// Key i of a branch or leaf page, read straight off the page for the searches' inner loops: keys
// of a fixed width lie one after another from `section`; other keys end at the little-endian
// offsets stored from `end_offsets` on, and key 0 starts at `section`. None when a bound lies
// outside the page.
inline std::optional<ByteView> key_at(ByteView page, Width key_width, std::size_t end_offsets, std::size_t section,
                                      std::size_t i) {
  constexpr std::size_t kOffsetWidth = 4;
  std::size_t start = 0;
  std::size_t end = 0;
  if (key_width) {
    start = section + i * *key_width;
    end = start + *key_width;
  } else {
    const std::size_t at = end_offsets + kOffsetWidth * i;
    if (at + kOffsetWidth > page.size()) return std::nullopt;
    end = util::load_le32(page.data() + at);
    start = i == 0 ? section : util::load_le32(page.data() + at - kOffsetWidth);
  }
  if (start > end || end > page.size()) return std::nullopt;
  return ByteView(page.data() + start, end - start);
}

}  // namespace pelm
