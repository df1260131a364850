// Stored records of the transaction layer against literal bytes: the table definition record,
// the persistent-savepoint record, the multimap subtree collection, and the entry size limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "multimap_table.h"
#include "pelm/table.h"
#include "savepoint.h"
#include "transaction_tracker.h"
#include "tree_store/table_tree_base.h"
#include "util/le.h"
#include "write_transaction.h"

namespace pelm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the pieces in order with nothing between them, so an expected record can be written field
// by field.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes zeros(std::size_t n) { return Bytes(n, 0); }
// Copies the characters only, with no length prefix and no terminator.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- table definition record ----

TEST(DefinitionRecordTest, NewU64ToStrTableIs73LiteralBytes) {
  const auto d = InternalTableDefinition::make(TableKind::Plain, std::nullopt, 0,
                                               detail::TableTypes::of<std::uint64_t, std::string_view>());
  // Layout traced: kind byte 3 at 0, table length at 1..9, presence byte at 9, 32 root bytes to
  // 42; key width flag and le32 to 47, value width to 52; two le32 alignments to 60; L at 60..64;
  // then the key classification and "u64" (L = 1 + 3 = 4), and the value classification and "&str"
  // to the end: 64 + 4 + 1 + 4 = 73.
  const Bytes expected = concat({{0x03},
                                 zeros(8),
                                 {0x00},
                                 zeros(32),              // kind, length, no root
                                 {0x01, 0x08, 0, 0, 0},  // fixed key width 8
                                 {0x00, 0, 0, 0, 0},     // no fixed value width
                                 {1, 0, 0, 0},
                                 {1, 0, 0, 0},  // alignments
                                 {4, 0, 0, 0},  // L
                                 {0x01},
                                 text("u64"),
                                 {0x01},
                                 text("&str")});
  EXPECT_EQ(d.as_bytes(), expected);
  EXPECT_EQ(expected.size(), 73u);
}

TEST(DefinitionRecordTest, RootAndLengthKeepTheRecordLength) {
  auto d = InternalTableDefinition::make(TableKind::Plain, std::nullopt, 0,
                                         detail::TableTypes::of<std::uint64_t, std::string_view>());
  // The header fills the 32 root bytes: its page number at 10, its second field as 16 bytes from
  // 18 (low half first, so 26..34 stay zero), and its length at 34.
  d.table_root = BtreeHeader{PageNumber(1, 5, 0), 0x0102030405060708, 5};
  d.table_length = 5;
  const Bytes bytes = d.as_bytes();
  // Setting a root only flips byte 9 and fills bytes that were already reserved, so the size stays
  // 73.
  ASSERT_EQ(bytes.size(), 73u);
  EXPECT_EQ(util::load_le64(bytes.data() + 1), 5u);
  EXPECT_EQ(bytes[9], 1);
  EXPECT_EQ(util::load_le64(bytes.data() + 10), PageNumber(1, 5, 0).to_le());
  EXPECT_EQ(util::load_le64(bytes.data() + 18), 0x0102030405060708u);
  EXPECT_EQ(util::load_le64(bytes.data() + 26), 0u);
  EXPECT_EQ(util::load_le64(bytes.data() + 34), 5u);
  // Decoding the encoded bytes gives an equal definition, so no field is lost on the round trip.
  EXPECT_EQ(InternalTableDefinition::from_bytes(bytes), d);
}

TEST(DefinitionRecordTest, SystemTableRecordLengths) {
  struct Case {
    const char* what;
    detail::TableTypes types;
    std::size_t length;
    Width key_width;
  };
  const std::vector<Case> cases = {
      {"allocator_state", detail::system_table::allocator_state_types(), 94, 5},
      {"page list", detail::system_table::page_list_types(), 113, 16},
  };
  // Only the type names differ from the u64/&str record, so the lengths differ by their name bytes
  // alone; the fixed key width is checked as well.
  for (const auto& c : cases) {
    const auto d = InternalTableDefinition::make(TableKind::Plain, std::nullopt, 0, c.types);
    EXPECT_EQ(d.as_bytes().size(), c.length) << c.what;
    EXPECT_EQ(d.fixed_key_width, c.key_width) << c.what;
  }
}

TEST(DefinitionRecordTest, DecodeRules) {
  const Bytes good = InternalTableDefinition::make(TableKind::Plain, std::nullopt, 0,
                                                   detail::TableTypes::of<std::uint64_t, std::string_view>())
                         .as_bytes();
  // Copies the good record and changes a single byte, so each case breaks exactly one rule.
  auto with = [&](std::size_t offset, std::uint8_t byte) {
    Bytes b = good;
    b[offset] = byte;
    return b;
  };
  // Byte 9 clear: the root bytes are not read.
  Bytes no_root = good;
  // With the presence byte 0, the decoder must skip bytes 10..42 and leave the root empty,
  // whatever they hold.
  std::fill(no_root.begin() + 10, no_root.begin() + 42, 0xAB);
  auto decoded = InternalTableDefinition::from_bytes(no_root);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->table_root);
  // A presence byte of 2 counts as present.
  decoded = InternalTableDefinition::from_bytes(with(9, 2));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->table_root);
  // Kind 4 decodes as multimap, the rest unchanged.
  decoded = InternalTableDefinition::from_bytes(with(0, 4));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->table_kind, TableKind::Multimap);
  EXPECT_EQ(decoded->key_type, TypeName::internal("u64"));

  // Refused records: none decode, and none is read past its end.
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"legacy kind 1", with(0, 1)},
      {"legacy kind 2", with(0, 2)},
      {"kind 5", with(0, 5)},
      {"empty", {}},
      {"cut in the root",
       [&] {
         // The presence byte is set but the record ends at 20, inside the 32 root bytes that run
         // to 42.
         Bytes b = with(9, 1);
         // A root that is cut short must be refused, never read past the end.
         b.resize(20);
         return b;
       }()},
      {"cut before the names", Bytes(good.begin(), good.begin() + 63)},
      {"L past the end",
       [&] {
         Bytes b = good;
         // L sits at 60..64; 100 would place the value classification far past the end of a
         // 73-byte record.
         util::store_le32(b.data() + 60, 100);
         return b;
       }()},
      {"no value classification", Bytes(good.begin(), good.begin() + 68)},
      {"bad classification", with(64, 9)},
  };
  // Each refusal is reported by name so a failing case can be told apart.
  for (const auto& [what, bytes] : refused) EXPECT_FALSE(InternalTableDefinition::from_bytes(bytes)) << what;
  // The shortest record that decodes: two empty names.
  const Bytes shortest =
      concat({{3}, zeros(8), {0}, zeros(32), zeros(10), {1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {1}, {1}});
  // Trace: 42 header bytes, 10 bytes for two absent widths, three le32 fields to 64 with L = 1
  // (the key classification only), then one value classification: 66.
  EXPECT_EQ(shortest.size(), 66u);
  EXPECT_TRUE(InternalTableDefinition::from_bytes(shortest));
}

TEST(DefinitionRecordTest, TypeChecksInOrderWithTheirTexts) {
  const auto u64_str = detail::TableTypes::of<std::uint64_t, std::string_view>();
  auto stored = [&] { return InternalTableDefinition::make(TableKind::Plain, std::nullopt, 0, u64_str); };
  struct Case {
    const char* what;
    InternalTableDefinition definition;
    detail::TableTypes requested;
    std::string message;  // empty: accepted
  };
  std::vector<Case> cases;
  // Cases are checked in order; each stored definition breaks one or more rules, and the message
  // shows which check fires first.
  cases.push_back({"same types", stored(), u64_str, ""});
  {
    auto d = stored();
    d.table_kind = TableKind::Multimap;
    d.key_alignment = 2;
    // Kind and key alignment are both wrong, yet the message names the multimap, so the kind is
    // checked first.
    cases.push_back({"multimap first", d, u64_str, "qa is a multimap table"});
  }
  {
    auto d = stored();
    d.key_alignment = 2;
    // Both the key alignment and the key type differ; the message is about the alignment and shows
    // the stored width Some(8), so widths and alignments are compared before names.
    cases.push_back({"key alignment before names", d, detail::TableTypes::of<std::string_view, std::string_view>(),
                     "Current definition of u64 does not match stored definition (width=Some(8), alignment=2)"});
  }
  {
    auto d = stored();
    d.value_alignment = 3;
    cases.push_back({"value alignment", d, u64_str,
                     "Current definition of &str does not match stored definition (width=None, alignment=3)"});
  }
  // A key name mismatch reports the stored table type, not the requested one.
  cases.push_back({"key type", stored(), detail::TableTypes::of<std::string_view, std::string_view>(),
                   "qa is of type Table<u64, &str>"});
  cases.push_back(
      {"value type", stored(), detail::TableTypes::of<std::uint64_t, ByteView>(), "qa is of type Table<u64, &str>"});
  {
    auto d = stored();
    // The message shows the stored width, None here, against the u64 that was requested.
    d.fixed_key_width = std::nullopt;
    cases.push_back({"key width", d, u64_str,
                     "Current definition of u64 does not match stored definition (width=None, alignment=1)"});
  }
  {
    auto d = stored();
    d.fixed_value_width = 4;
    cases.push_back({"value width", d, u64_str,
                     "Current definition of &str does not match stored definition (width=Some(4), alignment=1)"});
  }
  for (const auto& c : cases) {
    // The table name passed here, "qa", is the one quoted in the messages.
    auto checked = c.definition.check_match("qa", c.requested);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.what;
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().to_string(), c.message) << c.what;
    }
  }
}

// ---- persistent savepoint record ----

Bytes savepoint_record(std::uint8_t version, std::uint32_t k, std::uint32_t m) {
  // A version-3 record is always 50 bytes; a version-2 record is 124 bytes plus k blobs of m
  // bytes. Example: k = 2, m = 4 gives 132 bytes.
  Bytes b(version == 3 ? 50 : 124 + std::size_t{k} * m, 0);
  b[0] = version;
  util::store_le64(b.data() + 1, 7);   // savepoint id
  util::store_le64(b.data() + 9, 42);  // snapshot
  if (version == 2) {
    util::store_le32(b.data() + 116, k);
    util::store_le32(b.data() + 120, m);
    // Numbering the bytes from 1 keeps each blob distinct: k = 2, m = 4 gives {1,2,3,4} and
    // {5,6,7,8}.
    for (std::size_t i = 0; i < std::size_t{k} * m; ++i) b[124 + i] = static_cast<std::uint8_t>(i + 1);
  }
  return b;
}

TEST(SavepointRecordTest, DecodesBothVersions) {
  // A null tracker decodes the record without touching any registration.
  auto v3 = Savepoint::from_bytes(savepoint_record(3, 0, 0), nullptr);
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->id.value, 7u);
  EXPECT_EQ(v3->transaction_id, TransactionId(42));
  // The builder leaves every presence byte zero, so no root decodes.
  EXPECT_FALSE(v3->user_root || v3->system_root || v3->freed_root);
  EXPECT_TRUE(v3->regional_allocators.empty());
  EXPECT_FALSE(v3->releases_registration);

  const Bytes v2_bytes = savepoint_record(2, 2, 4);
  ASSERT_EQ(v2_bytes.size(), 132u);
  auto v2 = Savepoint::from_bytes(v2_bytes, nullptr);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->regional_allocators, (std::vector<Bytes>{{1, 2, 3, 4}, {5, 6, 7, 8}}));

  Bytes with_root = savepoint_record(3, 0, 0);
  // The user root's presence byte is 17; its 32-byte header runs from 18 to 50, the last byte of a
  // version-3 record, with the length at 42.
  with_root[17] = 1;
  util::store_le64(with_root.data() + 18, PageNumber(0, 3, 0).to_le());
  util::store_le64(with_root.data() + 42, 9);
  auto rooted = Savepoint::from_bytes(with_root, nullptr);
  ASSERT_TRUE(rooted && rooted->user_root);
  EXPECT_EQ(rooted->user_root->root, PageNumber(0, 3, 0));
  EXPECT_EQ(rooted->user_root->length, 9u);
}

TEST(SavepointRecordTest, RefusesRecordsThatBreakTheRules) {
  auto appended = savepoint_record(3, 0, 0);
  // A version-3 record must be exactly 50 bytes; one trailing byte is enough to refuse it.
  appended.push_back(0);
  auto bad_flag = savepoint_record(2, 1, 1);
  // With k = m = 1 the record is 125 bytes; byte 50 is a presence byte, and here only 0 or 1 are
  // accepted, unlike byte 9 of a definition record.
  bad_flag[50] = 2;
  auto short_v2 = savepoint_record(2, 2, 4);
  // One byte short of 124 + k x m must be refused rather than read past the end.
  short_v2.pop_back();
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"v3 with a byte appended", appended},
      {"version 4",
       [] {
         auto b = savepoint_record(3, 0, 0);
         b[0] = 4;
         return b;
       }()},
      {"presence byte 2", bad_flag},
      {"v2 shorter than k x m", short_v2},
      {"shorter than a v3 record", Bytes(49, 3)},
  };
  for (const auto& [what, bytes] : refused) EXPECT_FALSE(Savepoint::from_bytes(bytes, nullptr)) << what;
}

TEST(SavepointRecordTest, AReleasingSavepointDropsItsRegistration) {
  auto tracker = std::make_shared<TransactionTracker>(TransactionId(0));
  // The tracker starts with one registration of savepoint 7 at transaction 42, which the decoded
  // records below share.
  tracker->register_persistent_savepoint(SavepointId{7}, TransactionId(42));
  {
    auto decoded = Savepoint::from_bytes(savepoint_record(3, 0, 0), tracker);
    ASSERT_TRUE(decoded);
  }
  // Destroying a decoded savepoint without the flag leaves the registration in place.
  EXPECT_EQ(tracker->registrations(TransactionId(42)), 1u) << "a decoded savepoint leaves its registration";
  {
    auto decoded = Savepoint::from_bytes(savepoint_record(3, 0, 0), tracker);
    decoded->releases_registration = true;
    // The flag moves with the object; after both the moved-from and moved-to savepoints are gone,
    // the count falls from 1 to 0.
    Savepoint moved(std::move(*decoded));
  }
  EXPECT_EQ(tracker->registrations(TransactionId(42)), 0u);
  EXPECT_FALSE(tracker->any_savepoint_exists());
}

// ---- multimap subtree collection ----

TEST(DynamicCollectionTest, SubtreeDataBytes) {
  // One leading byte 3, then the header in the same 32-byte layout as a definition record's root:
  // page number, 16 zero bytes for the second field, length 2.
  const BtreeHeader header{PageNumber(1, 5, 0), 0, 2};
  const auto data = DynamicCollection::make_subtree_data(header);
  const Bytes expected = concat({{3}, {0x05, 0x00, 0x10, 0, 0, 0, 0, 0}, zeros(16), {2, 0, 0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(Bytes(data.begin(), data.end()), expected);
}

// ---- entry size limits ----

TEST(EntrySizeTest, LimitsAndTheLengthReported) {
  struct Case {
    std::uint64_t key;
    std::uint64_t value;
    std::optional<std::uint64_t> refused;  // the length in the error
  };
  // Traced: a key or value over 3221225472 is refused with its own length; a key of 805306369 with
  // a full value is refused with the sum 4026531841; two values at the limit give 6442450944, the
  // sum again.
  const std::vector<Case> cases = {
      {805306368, 3221225472, std::nullopt},  // both limits met exactly
      {0, 3221225473, 3221225473},           {3221225473, 10, 3221225473},
      {805306369, 3221225472, 4026531841},   {4294967296, 4294967296, 4294967296},  // both too long: the value's length
      {3221225472, 3221225472, 6442450944},
  };
  for (const auto& c : cases) {
    auto checked = check_entry_size(c.key, c.value);
    if (!c.refused) {
      EXPECT_TRUE(checked) << c.key << " " << c.value;
      continue;
    }
    ASSERT_FALSE(checked) << c.key << " " << c.value;
    EXPECT_EQ(checked.error(), StorageError::value_too_large(*c.refused));
    // The text always speaks of the value and 3GiB, even when the length reported is the key's or
    // the sum.
    EXPECT_EQ(checked.error().to_string(),
              fmt::format("The value (length={}) being inserted exceeds the maximum of 3GiB", *c.refused));
  }
}

}  // namespace
}  // namespace pelm
