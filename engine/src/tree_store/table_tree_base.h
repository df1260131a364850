// The table definition record: what a table catalog stores for each named table.
//
// Stored form, little-endian:
//   0        u8      kind: 3 plain, 4 multimap (the legacy kinds 1 and 2 are refused)
//   1-8      u64     table_length
//   9        u8      root flag, then 32 bytes of BtreeHeader (zero when absent)
//   42       u8      key width flag, then u32 fixed key width (0 when absent)
//   47       u8      value width flag, then u32 fixed value width (0 when absent)
//   52-55    u32     key alignment
//   56-59    u32     value alignment
//   60-63    u32     L, the length of the key type name's stored form
//   64..     L       key TypeName (classification byte, UTF-8 name)
//   64+L..   rest    value TypeName, to the end of the record
// A record's length depends on its two type names alone, so the in-place overwrites of the
// system tables' records never change it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "page_store/btree_header.h"
#include "pelm/error.h"
#include "pelm/table.h"
#include "pelm/types.h"

namespace pelm {

enum class TableKind : std::uint8_t { Plain = 3, Multimap = 4 };

struct InternalTableDefinition {
  static constexpr std::size_t kKindOffset = 0;
  static constexpr std::size_t kLengthOffset = 1;
  static constexpr std::size_t kRootFlagOffset = 9;
  static constexpr std::size_t kRootOffset = 10;
  static constexpr std::size_t kKeyWidthFlagOffset = 42;
  static constexpr std::size_t kKeyWidthOffset = 43;
  static constexpr std::size_t kValueWidthFlagOffset = 47;
  static constexpr std::size_t kValueWidthOffset = 48;
  static constexpr std::size_t kKeyAlignmentOffset = 52;
  static constexpr std::size_t kValueAlignmentOffset = 56;
  static constexpr std::size_t kKeyTypeLengthOffset = 60;
  static constexpr std::size_t kKeyTypeOffset = 64;

  TableKind table_kind = TableKind::Plain;
  std::uint64_t table_length = 0;
  std::optional<BtreeHeader> table_root;
  Width fixed_key_width;
  Width fixed_value_width;
  std::uint32_t key_alignment = 1;
  std::uint32_t value_alignment = 1;
  TypeName key_type = TypeName::internal("");
  TypeName value_type = TypeName::internal("");

  // A definition of these types with alignments 1 and the length taken from the root (0 without).
  static InternalTableDefinition make(TableKind kind, std::optional<BtreeHeader> root, std::uint64_t length,
                                      const detail::TableTypes& types);

  std::vector<std::uint8_t> as_bytes() const;
  // None for a record that breaks the layout (too short, a kind other than 3 or 4, a type name
  // that does not decode); nothing past the record's end is read.
  static std::optional<InternalTableDefinition> from_bytes(ByteView bytes);

  // The kind and alignment checks of every open: multimap, then key alignment, then value
  // alignment.
  std::expected<void, TableError> check_match_untyped(std::string_view name) const;
  // Then the type names (key, value) and the fixed widths (key, value) against the requested types.
  std::expected<void, TableError> check_match(std::string_view name, const detail::TableTypes& types) const;

  friend bool operator==(const InternalTableDefinition&, const InternalTableDefinition&) = default;
};

// The error of a catalog entry whose record does not decode: only a damaged file holds one. A
// legacy kind (1 or 2) is named as such.
StorageError malformed_definition(std::string_view name, ByteView record = {});

}  // namespace pelm
