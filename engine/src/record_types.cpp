/*
 * Encodes, decodes and orders the keys and page-list values of the engine's internal tables, all
 * little-endian. Each from_bytes checks the length, and for the allocator key the tag, before
 * reading any field, and returns none instead of reading out of range. Each compare falls back to
 * plain byte comparison when either side has the wrong width, so malformed keys still get a total
 * order. PageList is a view: from_bytes checks that the count fits, and get then indexes into
 * those same bytes.
 */
#include "record_types.h"

#include "util/assert.h"
#include "util/le.h"

namespace pelm {

std::optional<TransactionIdWithPagination> Value<TransactionIdWithPagination>::from_bytes(ByteView bytes) {
  if (bytes.size() != 16) return std::nullopt;
  return TransactionIdWithPagination{util::load_le64(bytes.data()), util::load_le64(bytes.data() + 8)};
}

std::array<std::uint8_t, 16> Value<TransactionIdWithPagination>::as_bytes(const TransactionIdWithPagination& key) {
  std::array<std::uint8_t, 16> out{};
  util::store_le64(out.data(), key.transaction_id);
  util::store_le64(out.data() + 8, key.pagination_id);
  return out;
}

// Fields are compared as numbers because little-endian bytes do not sort by value. Id 256 is
// stored as 00 01 and id 1 as 01 00, so a byte comparison would put 256 first.
std::strong_ordering Key<TransactionIdWithPagination>::compare(ByteView a, ByteView b) {
  if (a.size() != 16 || b.size() != 16) return compare_bytes(a, b);
  if (auto c = util::load_le64(a.data()) <=> util::load_le64(b.data()); c != 0) return c;
  return util::load_le64(a.data() + 8) <=> util::load_le64(b.data() + 8);
}

std::size_t PageList::len() const { return bytes.size() < 2 ? 0 : util::load_le16(bytes.data()); }

PageNumber PageList::get(std::size_t i) const {
  // Both bounds are asserted because a PageList built directly, not through from_bytes, has no
  // checked count. Entry 1 occupies bytes 10 to 17, so it needs at least 18 bytes.
  PELM_ASSERT(i < len() && 2 + 8 * (i + 1) <= bytes.size(), "page list entry {} of {}", i, len());
  return PageNumber::from_le_bytes(bytes.subspan(2 + 8 * i, 8));
}

std::vector<std::uint8_t> PageList::encode(std::span<const PageNumber> pages) {
  // The count is stored as a u16, so 65535 pages is the most one list can hold.
  PELM_ASSERT(pages.size() <= 0xFFFF, "a page list of {} pages", pages.size());
  std::vector<std::uint8_t> out(2 + 8 * pages.size());
  util::store_le16(out.data(), static_cast<std::uint16_t>(pages.size()));
  for (std::size_t i = 0; i < pages.size(); ++i) util::store_le64(out.data() + 2 + 8 * i, pages[i].to_le());
  return out;
}

std::optional<PageList> Value<PageList>::from_bytes(ByteView bytes) {
  if (bytes.size() < 2) return std::nullopt;
  // A count of 3 needs at least 26 bytes. Trailing bytes past that are accepted and never read.
  if (2 + 8 * std::size_t{util::load_le16(bytes.data())} > bytes.size()) return std::nullopt;
  return PageList{bytes};
}

std::optional<AllocatorStateKey> Value<AllocatorStateKey>::from_bytes(ByteView bytes) {
  if (bytes.size() != 5 || bytes[0] > 2) return std::nullopt;
  return AllocatorStateKey{static_cast<AllocatorStateKey::Tag>(bytes[0]), util::load_le32(bytes.data() + 1)};
}

std::array<std::uint8_t, 5> Value<AllocatorStateKey>::as_bytes(const AllocatorStateKey& key) {
  std::array<std::uint8_t, 5> out{};
  out[0] = static_cast<std::uint8_t>(key.tag);
  // Non-region tags always store a zero region, so two equal keys encode to the same bytes.
  util::store_le32(out.data() + 1, key.tag == AllocatorStateKey::Tag::Region ? key.region : 0);
  return out;
}

std::strong_ordering Key<AllocatorStateKey>::compare(ByteView a, ByteView b) {
  if (a.size() != 5 || b.size() != 5) return compare_bytes(a, b);
  if (auto c = a[0] <=> b[0]; c != 0) return c;
  // Keys with the same non-region tag compare equal whatever their trailing four bytes hold.
  if (a[0] != static_cast<std::uint8_t>(AllocatorStateKey::Tag::Region)) return std::strong_ordering::equal;
  return util::load_le32(a.data() + 1) <=> util::load_le32(b.data() + 1);
}

// Delegates to the 8-byte u64 decoding and then wraps the result.
std::optional<SavepointId> Value<SavepointId>::from_bytes(ByteView bytes) {
  const auto v = Value<std::uint64_t>::from_bytes(bytes);
  if (!v) return std::nullopt;
  return SavepointId{*v};
}

}  // namespace pelm
