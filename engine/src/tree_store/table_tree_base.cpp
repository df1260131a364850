/*
 * Encodes and decodes the fixed-layout record a table catalog keeps for each table, and checks a
 * decoded record against the types a caller opens the table with. as_bytes writes every field at
 * its fixed offset, using zeros for an absent root or width. from_bytes reads the fields back one
 * by one and checks the length before each read, so a short record yields nullopt. check_match
 * runs check_match_untyped first, then compares the type names and widths.
 */
#include "tree_store/table_tree_base.h"

#include <limits>

#include "util/assert.h"
#include "util/le.h"

namespace pelm {

namespace {

// Aborts instead of truncating, because a type name longer than 4294967295 bytes cannot have its
// length stored in the u32 field.
std::uint32_t checked_u32(std::uint64_t v) {
  PELM_ASSERT(v <= std::numeric_limits<std::uint32_t>::max(), "{} does not fit a definition record field", v);
  return static_cast<std::uint32_t>(v);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  util::store_le32(b, v);
  out.insert(out.end(), b, b + 4);
}

// Always writes five bytes, a flag and then a u32 that is 0 when the width is absent, so every
// later offset stays fixed whether or not a width is set.
void put_width(std::vector<std::uint8_t>& out, Width width) {
  out.push_back(width ? 1 : 0);
  put_u32(out, width ? *width : 0);
}

// Widens a width to the u64 the error types carry; an absent width stays absent.
std::optional<std::uint64_t> as_u64(Width width) {
  if (!width) return std::nullopt;
  return *width;
}

}  // namespace

InternalTableDefinition InternalTableDefinition::make(TableKind kind, std::optional<BtreeHeader> root,
                                                      std::uint64_t length, const detail::TableTypes& types) {
  InternalTableDefinition d;
  d.table_kind = kind;
  d.table_root = root;
  d.table_length = length;
  d.fixed_key_width = types.key_width;
  d.fixed_value_width = types.value_width;
  d.key_alignment = 1;
  d.value_alignment = 1;
  d.key_type = types.key_type;
  d.value_type = types.value_type;
  return d;
}

std::vector<std::uint8_t> InternalTableDefinition::as_bytes() const {
  const auto key_name = key_type.to_bytes();
  const auto value_name = value_type.to_bytes();
  std::vector<std::uint8_t> out;
  // The fixed part ends at kKeyTypeOffset, 64 bytes: 1 kind, 8 length, 1 flag, 32 header, 5 for
  // each width, 4 for each alignment and 4 for the name length.
  out.reserve(kKeyTypeOffset + key_name.size() + value_name.size());
  out.push_back(static_cast<std::uint8_t>(table_kind));
  std::uint8_t length[8];
  util::store_le64(length, table_length);
  out.insert(out.end(), length, length + 8);
  out.push_back(table_root ? 1 : 0);
  if (table_root) {
    const auto header = table_root->to_le_bytes();
    out.insert(out.end(), header.begin(), header.end());
  } else {
    // An absent root still takes kSerializedSize zero bytes, so the width fields land at offset
    // 42.
    out.insert(out.end(), BtreeHeader::kSerializedSize, 0);
  }
  put_width(out, fixed_key_width);
  put_width(out, fixed_value_width);
  put_u32(out, key_alignment);
  put_u32(out, value_alignment);
  // Only the key name's length is stored, because the value name runs to the end of the record.
  put_u32(out, checked_u32(key_name.size()));
  out.insert(out.end(), key_name.begin(), key_name.end());
  out.insert(out.end(), value_name.begin(), value_name.end());
  return out;
}

std::optional<InternalTableDefinition> InternalTableDefinition::from_bytes(ByteView bytes) {
  const auto has = [&](std::size_t end) { return bytes.size() >= end; };
  InternalTableDefinition d;
  if (!has(kKindOffset + 1)) return std::nullopt;
  switch (bytes[kKindOffset]) {
    case 3: d.table_kind = TableKind::Plain; break;
    case 4: d.table_kind = TableKind::Multimap; break;
    default: return std::nullopt;  // the legacy kinds 1 and 2 included (malformed_definition names them)
  }
  // This one check covers both the u64 at offsets 1-8 and the root flag at offset 9.
  if (!has(kRootFlagOffset + 1)) return std::nullopt;
  d.table_length = util::load_le64(bytes.data() + kLengthOffset);
  // Any non-zero flag counts as present. With flag 0 the header bytes are skipped unread, and the
  // same holds for the width flags below.
  if (bytes[kRootFlagOffset] != 0) {
    if (!has(kRootOffset + BtreeHeader::kSerializedSize)) return std::nullopt;
    d.table_root = BtreeHeader::from_le_bytes(bytes.subspan(kRootOffset, BtreeHeader::kSerializedSize));
  }
  if (!has(kKeyWidthFlagOffset + 1)) return std::nullopt;
  if (bytes[kKeyWidthFlagOffset] != 0) {
    if (!has(kKeyWidthOffset + 4)) return std::nullopt;
    d.fixed_key_width = util::load_le32(bytes.data() + kKeyWidthOffset);
  }
  if (!has(kValueWidthFlagOffset + 1)) return std::nullopt;
  if (bytes[kValueWidthFlagOffset] != 0) {
    if (!has(kValueWidthOffset + 4)) return std::nullopt;
    d.fixed_value_width = util::load_le32(bytes.data() + kValueWidthOffset);
  }
  // If offset 64 is reachable, so are both alignments and the name length, since they end there.
  if (!has(kKeyTypeOffset)) return std::nullopt;
  d.key_alignment = util::load_le32(bytes.data() + kKeyAlignmentOffset);
  d.value_alignment = util::load_le32(bytes.data() + kValueAlignmentOffset);
  const std::uint64_t key_name_len = util::load_le32(bytes.data() + kKeyTypeLengthOffset);
  // Subtracts instead of adding, so a huge stored length cannot overflow. For example, a 70-byte
  // record leaves 6 bytes, so L = 7 fails.
  if (bytes.size() - kKeyTypeOffset < key_name_len) return std::nullopt;
  auto key_type = TypeName::from_bytes(bytes.subspan(kKeyTypeOffset, key_name_len));
  // The value name is whatever follows the key name. An empty rest fails in TypeName::from_bytes,
  // which needs a classification byte.
  auto value_type = TypeName::from_bytes(bytes.subspan(kKeyTypeOffset + key_name_len));
  if (!key_type || !value_type) return std::nullopt;
  d.key_type = std::move(*key_type);
  d.value_type = std::move(*value_type);
  return d;
}

std::expected<void, TableError> InternalTableDefinition::check_match_untyped(std::string_view name) const {
  if (table_kind == TableKind::Multimap) return std::unexpected(TableError::TableIsMultimap{std::string(name)});
  // Any alignment other than 1 is reported as a changed type definition, carrying the stored
  // alignment and width.
  if (key_alignment != 1) {
    return std::unexpected(TableError::TypeDefinitionChanged{key_type.name(), key_alignment, as_u64(fixed_key_width)});
  }
  if (value_alignment != 1) {
    return std::unexpected(
        TableError::TypeDefinitionChanged{value_type.name(), value_alignment, as_u64(fixed_value_width)});
  }
  return {};
}

std::expected<void, TableError> InternalTableDefinition::check_match(std::string_view name,
                                                                     const detail::TableTypes& types) const {
  if (auto untyped = check_match_untyped(name); !untyped) return untyped;
  if (key_type != types.key_type || value_type != types.value_type) {
    return std::unexpected(TableError::TableTypeMismatch{std::string(name), key_type.name(), value_type.name()});
  }
  // An absent width matches only an absent width; a fixed width of 8 against an absent one fails.
  if (fixed_key_width != types.key_width) {
    return std::unexpected(
        TableError::TypeDefinitionChanged{types.key_type.name(), key_alignment, as_u64(fixed_key_width)});
  }
  if (fixed_value_width != types.value_width) {
    return std::unexpected(
        TableError::TypeDefinitionChanged{types.value_type.name(), value_alignment, as_u64(fixed_value_width)});
  }
  return {};
}

StorageError malformed_definition(std::string_view name, ByteView record) {
  // The emptiness test guards the read of byte 0.
  const bool legacy = !record.empty() && (record[InternalTableDefinition::kKindOffset] == 1 ||
                                          record[InternalTableDefinition::kKindOffset] == 2);
  return StorageError::corrupted(
      fmt::format("Table definition of '{}' is malformed{}", name, legacy ? ": assertion failed: !legacy" : ""));
}

}  // namespace pelm
