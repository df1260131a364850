// The key and value types of the engine's own tables: the page lists, the allocator state and the
// savepoints. They fulfil the same Value and Key contracts as the built-in types (pelm/types.h).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "page_store/page_number.h"
#include "pelm/types.h"

namespace pelm {

// Key of the page-list tables: 16 bytes, the transaction id then the pagination number, both
// u64 little-endian; ordered by the id, then by the pagination number.
struct TransactionIdWithPagination {
  std::uint64_t transaction_id = 0;
  std::uint64_t pagination_id = 0;
  friend auto operator<=>(const TransactionIdWithPagination&, const TransactionIdWithPagination&) = default;
};
// The freed tree's key has the same bytes and order; no definition stores its type name.
using FreedTableKey = TransactionIdWithPagination;

template <>
struct Value<TransactionIdWithPagination> {
  static constexpr Width width() { return 16; }
  static std::optional<TransactionIdWithPagination> from_bytes(ByteView bytes);
  static std::array<std::uint8_t, 16> as_bytes(const TransactionIdWithPagination& key);
  static TypeName type_name() { return TypeName::internal("pelm::TransactionIdWithPagination"); }
};
template <>
struct Key<TransactionIdWithPagination> {
  static std::strong_ordering compare(ByteView a, ByteView b);
};

// Value of the page-list tables: a u16 count, then that many packed page numbers. A writer may
// reserve more bytes than 2 + 8n; they are not read. A view into the stored bytes.
struct PageList {
  ByteView bytes;

  std::size_t len() const;
  PageNumber get(std::size_t i) const;  // i < len()
  static std::vector<std::uint8_t> encode(std::span<const PageNumber> pages);
  // The largest count that fits `bytes` bytes.
  static std::size_t capacity(std::size_t bytes) { return bytes < 2 ? 0 : (bytes - 2) / 8; }
};
using FreedPageList = PageList;

template <>
struct Value<PageList> {
  static constexpr Width width() { return std::nullopt; }
  // None for fewer than 2 bytes or a count that reaches past the end.
  static std::optional<PageList> from_bytes(ByteView bytes);
  static ByteView as_bytes(const PageList& list) { return list.bytes; }
  static TypeName type_name() { return TypeName::internal("pelm::PageList"); }
};

// Key of "allocator_state": a tag byte and a u32 little-endian, 5 bytes. Region keys (by index)
// come before the region tracker key, which comes before the transaction id key.
struct AllocatorStateKey {
  enum class Tag : std::uint8_t { Region = 0, RegionTracker = 1, TransactionId = 2 };
  Tag tag = Tag::Region;
  std::uint32_t region = 0;  // only for Tag::Region

  static AllocatorStateKey for_region(std::uint32_t region) { return {Tag::Region, region}; }
  static AllocatorStateKey region_tracker() { return {Tag::RegionTracker, 0}; }
  static AllocatorStateKey transaction_id() { return {Tag::TransactionId, 0}; }
  friend bool operator==(const AllocatorStateKey&, const AllocatorStateKey&) = default;
};

template <>
struct Value<AllocatorStateKey> {
  static constexpr Width width() { return 5; }
  // None for another length or a tag above 2.
  static std::optional<AllocatorStateKey> from_bytes(ByteView bytes);
  static std::array<std::uint8_t, 5> as_bytes(const AllocatorStateKey& key);
  static TypeName type_name() { return TypeName::internal("pelm::AllocatorStateKey"); }
};
template <>
struct Key<AllocatorStateKey> {
  static std::strong_ordering compare(ByteView a, ByteView b);
};

// Key of "persistent_savepoints", value of "next_savepoint_id": a u64, 8 bytes little-endian.
struct SavepointId {
  std::uint64_t value = 0;
  friend auto operator<=>(const SavepointId&, const SavepointId&) = default;
};

template <>
struct Value<SavepointId> {
  static constexpr Width width() { return 8; }
  static std::optional<SavepointId> from_bytes(ByteView bytes);
  static std::array<std::uint8_t, 8> as_bytes(const SavepointId& id) {
    return Value<std::uint64_t>::as_bytes(id.value);
  }
  static TypeName type_name() { return TypeName::internal("pelm::SavepointId"); }
};
template <>
struct Key<SavepointId> {
  static std::strong_ordering compare(ByteView a, ByteView b) { return Key<std::uint64_t>::compare(a, b); }
};

// Value of "persistent_savepoints": the stored record's bytes, decoded by the savepoint code.
struct SerializedSavepoint {
  ByteView bytes;
};

template <>
struct Value<SerializedSavepoint> {
  static constexpr Width width() { return std::nullopt; }
  static std::optional<SerializedSavepoint> from_bytes(ByteView bytes) { return SerializedSavepoint{bytes}; }
  static ByteView as_bytes(const SerializedSavepoint& s) { return s.bytes; }
  static TypeName type_name() { return TypeName::internal("pelm::SerializedSavepoint"); }
};

}  // namespace pelm
