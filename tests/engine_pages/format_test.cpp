// The file geometry, the super-header and its commit slots, byte for byte.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_store/checksum.h"
#include "page_store/header.h"
#include "page_store/layout.h"
#include "page_store/region_header.h"

namespace pelm {
namespace {

// Geometry used throughout this file: 4096-byte pages, 2^20 data pages per full region and 130
// header pages. kRegionBytes counts data bytes only, while kRegionSize also counts the header
// pages.
constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kRegionPages = 1u << 20;
constexpr std::uint32_t kHeaderPages = 130;
constexpr std::uint64_t kRegionBytes = std::uint64_t{kRegionPages} * kPage;
constexpr std::uint64_t kRegionSize = std::uint64_t{kRegionPages + kHeaderPages} * kPage;

TEST(RegionHeaderTest, HeaderPagesOfAFullRegion) {
  // A full region of 1048576 data pages needs 130 header pages.
  EXPECT_EQ(RegionHeader::header_pages_expensive(kPage, kRegionPages), kHeaderPages);
}

struct CalculateCase {
  std::string name;
  std::uint64_t desired;
  std::uint32_t full_regions;
  std::uint32_t trailing_pages;  // 0: none
};

// calculate rounds the desired bytes up to whole pages. One region's worth or less becomes a
// trailing region only; two or more exact regions become full regions with no trailing one. For
// example, kRegionBytes + 4097 gives one full region plus a trailing region of ceil(4097 / 4096) =
// 2 pages, and the new-file size 1048576 + 4096 gives a trailing region of 257 pages.
TEST(DatabaseLayoutTest, Calculate) {
  const std::vector<CalculateCase> cases = {
      {"new file", 1048576 + 4096, 0, 257},
      {"one byte", 1, 0, 1},
      {"exactly one region", kRegionBytes, 0, kRegionPages},
      {"exactly two regions", 2 * kRegionBytes, 2, 0},
      {"exactly three regions", 3 * kRegionBytes, 3, 0},
      {"two regions and a byte", 2 * kRegionBytes + 1, 2, 1},
      {"one region and a page and a byte", kRegionBytes + kPage + 1, 1, 2},
  };
  for (const auto& c : cases) {
    const auto layout = DatabaseLayout::calculate(c.desired, kRegionPages, kPage);
    EXPECT_EQ(layout.full_region_count(), c.full_regions) << c.name;
    EXPECT_EQ(layout.full_region_layout(), RegionLayout(kRegionPages, kHeaderPages, kPage)) << c.name;
    if (c.trailing_pages == 0) {
      EXPECT_FALSE(layout.trailing_region_layout().has_value()) << c.name;
    } else {
      ASSERT_TRUE(layout.trailing_region_layout().has_value()) << c.name;
      EXPECT_EQ(layout.trailing_region_layout()->num_pages, c.trailing_pages) << c.name;
      // A trailing region uses the same header page count as a full one.
      EXPECT_EQ(layout.trailing_region_layout()->header_pages, kHeaderPages) << c.name;
    }
    EXPECT_EQ(layout.num_regions(), c.full_regions + (c.trailing_pages ? 1 : 0)) << c.name;
  }
}

TEST(DatabaseLayoutTest, LengthOfANewFile) {
  // 4096 for the leading page + (130 + 257) * 4096 = 1589248.
  const auto layout = DatabaseLayout::calculate(1048576 + 4096, kRegionPages, kPage);
  EXPECT_EQ(layout.len(), 1589248u);
  const auto two = DatabaseLayout::calculate(2 * kRegionBytes + kPage, kRegionPages, kPage);
  // Two full regions plus a trailing region of 1 data page after its 130 header pages.
  EXPECT_EQ(two.len(), kPage + 2 * kRegionSize + (kHeaderPages + 1) * kPage);
}

struct RecalculateCase {
  std::string name;
  std::uint64_t file_len;
  std::uint32_t full_regions;
  std::uint32_t trailing_pages;
};

// recalculate works backwards from a file length. After the leading page and the full regions,
// only whole pages beyond the header pages count as trailing data pages, so a tail of header pages
// alone, or one byte short of a data page, gives no trailing region. In the last case, 135 whole
// pages after the leading page, minus 130 header pages, gives 5 data pages, and the 100 stray
// bytes are dropped.
TEST(DatabaseLayoutTest, Recalculate) {
  const std::vector<RecalculateCase> cases = {
      {"new file", 1589248, 0, 257},
      {"two whole regions", kPage + 2 * kRegionSize, 2, 0},
      {"tail of only header pages", kPage + kRegionSize + kHeaderPages * kPage, 1, 0},
      {"tail one byte short of a data page", kPage + kRegionSize + (kHeaderPages + 1) * kPage - 1, 1, 0},
      {"tail with one data page", kPage + kRegionSize + (kHeaderPages + 1) * kPage, 1, 1},
      {"partial last page rounds down", kPage + (kHeaderPages + 5) * kPage + 100, 0, 5},
  };
  for (const auto& c : cases) {
    const auto layout = DatabaseLayout::recalculate(c.file_len, kHeaderPages, kRegionPages, kPage);
    EXPECT_EQ(layout.full_region_count(), c.full_regions) << c.name;
    EXPECT_EQ(layout.trailing_region_layout() ? layout.trailing_region_layout()->num_pages : 0, c.trailing_pages)
        << c.name;
  }
}

TEST(DatabaseLayoutTest, ContainsChecksEveryBound) {
  // One full region of 1024 pages and a trailing region of 257 pages, both with 2 header pages.
  // The cases hold if an index counts blocks of 2^order pages: (1,128,1) covers pages 256..257 of
  // a 257-page region, and (1,1,8) covers 256..511.
  const DatabaseLayout layout(RegionLayout(1024, 2, kPage), 1, RegionLayout(257, 2, kPage));
  EXPECT_TRUE(layout.contains(PageNumber(0, 1023, 0)));
  EXPECT_TRUE(layout.contains(PageNumber(0, 0, 10)));
  EXPECT_TRUE(layout.contains(PageNumber(1, 256, 0)));
  EXPECT_TRUE(layout.contains(PageNumber(1, 0, 8)));
  EXPECT_FALSE(layout.contains(PageNumber(0, 1024, 0)));  // past the full region
  EXPECT_FALSE(layout.contains(PageNumber(1, 257, 0)));   // past the trailing region
  EXPECT_FALSE(layout.contains(PageNumber(1, 128, 1)));   // runs past it
  EXPECT_FALSE(layout.contains(PageNumber(1, 1, 8)));
  EXPECT_FALSE(layout.contains(PageNumber(2, 0, 0)));   // no such region
  EXPECT_FALSE(layout.contains(PageNumber(0, 0, 21)));  // no such order
}

TEST(DatabaseLayoutDeathTest, RegionWithoutPagesIsFatal) {
  // A region with zero data pages is a fatal error, not a returned error.
  EXPECT_DEATH(RegionLayout(0, 1, kPage), "at least one data page");
}

// ---- commit slots ----

BtreeHeader root(std::uint32_t index, std::uint64_t length) {
  // Index-derived checksum and length values give each root distinct bytes, so a misplaced field
  // would show in comparisons.
  return BtreeHeader{PageNumber(0, index, 0), (Checksum128{index} << 64) | 77, length};
}

TEST(TransactionHeaderTest, RoundTripsEveryMixOfRoots) {
  // The mask bits choose which of the three roots are present, and odd masks use version 3. In a
  // parse result, second reports a checksum mismatch, so a clean round trip must leave it false.
  for (int mask = 0; mask < 8; ++mask) {
    TransactionHeader slot;
    slot.version = mask % 2 ? kFileFormatVersion3 : kFileFormatVersion2;
    if (mask & 1) slot.data_root = root(1, 10);
    if (mask & 2) slot.system_root = root(2, 20);
    if (mask & 4) slot.freed_root = root(3, 30);
    slot.transaction_id = TransactionId(1000 + mask);
    const auto bytes = slot.to_bytes();
    auto parsed = TransactionHeader::from_bytes(bytes);
    ASSERT_TRUE(parsed.has_value()) << mask;
    EXPECT_EQ(parsed->first, slot) << mask;
    EXPECT_FALSE(parsed->second) << mask;
  }
}

// As the checks below trace it, the slot layout is: byte 0 is the version (2 by default) and bytes
// 1..3 are the presence bytes for the data, system and freed roots. Each root takes 32 bytes
// starting at 8, 40 and 72, with the page number at the start, the little-endian checksum at +8
// and the length at +24. The little-endian transaction id sits at 104, and an xxh3 checksum of
// bytes 0..111 sits at 112.
TEST(TransactionHeaderTest, StoredForm) {
  TransactionHeader slot;
  slot.data_root = BtreeHeader{PageNumber(1, 2, 3), 0x0102, 5};
  slot.transaction_id = TransactionId(0x1122334455667788);
  const auto b = slot.to_bytes();
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 0);
  const std::array<std::uint8_t, 8> packed = {0x02, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x18};
  EXPECT_TRUE(std::equal(packed.begin(), packed.end(), b.begin() + 8));
  EXPECT_EQ(b[16], 0x02);
  EXPECT_EQ(b[17], 0x01);
  EXPECT_EQ(b[32], 5);
  for (std::size_t i = 40; i < 104; ++i) EXPECT_EQ(b[i], 0) << "absent roots are zeros: " << i;
  const std::array<std::uint8_t, 8> id = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_TRUE(std::equal(id.begin(), id.end(), b.begin() + 104));
  const auto sum = checksum_to_le_bytes(xxh3_checksum(std::span(b).first(112)));
  EXPECT_TRUE(std::equal(sum.begin(), sum.end(), b.begin() + 112));
}

TEST(TransactionHeaderTest, NonzeroPresenceByteReadsAsPresent) {
  TransactionHeader slot;
  slot.freed_root = root(4, 1);
  auto b = slot.to_bytes();
  // Byte 3 is the freed root's presence byte; 2 still reads as present, but the checksum no longer
  // matches.
  b[3] = 2;
  auto parsed = TransactionHeader::from_bytes(b);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->first.freed_root, root(4, 1));
  EXPECT_TRUE(parsed->second);  // the checksum covers the presence bytes
}

TEST(TransactionHeaderTest, EveryCoveredByteIsChecked) {
  TransactionHeader slot;
  slot.data_root = root(1, 1);
  const auto original = slot.to_bytes();
  // Flipping any one of bytes 1..111 still parses but is flagged. Changing the version to 3 is a
  // valid version, yet it too fails the checksum.
  for (std::size_t i = 1; i < 112; ++i) {  // byte 0 is the version, checked on its own
    auto b = original;
    b[i] ^= 0x40;
    auto parsed = TransactionHeader::from_bytes(b);
    ASSERT_TRUE(parsed.has_value()) << i;
    EXPECT_TRUE(parsed->second) << "byte " << i;
  }
  auto b = original;
  b[0] = 3;
  EXPECT_TRUE(TransactionHeader::from_bytes(b)->second);
}

TEST(TransactionHeaderTest, VersionErrors) {
  struct Case {
    std::uint8_t version;
    std::string text;
  };
  // Version 1 asks for an upgrade, while 0 and anything above 3 are reported as corruption.
  const std::vector<Case> cases = {
      {1, "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {0, "DB corrupted: Expected file format version <= 3, found 0"},
      {4, "DB corrupted: Expected file format version <= 3, found 4"},
      {255, "DB corrupted: Expected file format version <= 3, found 255"},
  };
  for (const auto& c : cases) {
    auto b = TransactionHeader{}.to_bytes();
    b[0] = c.version;
    auto parsed = TransactionHeader::from_bytes(b);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().to_string(), c.text);
  }
  auto b = TransactionHeader{}.to_bytes();
  b[0] = 1;
  EXPECT_TRUE(TransactionHeader::from_bytes(b).error().is<DatabaseError::UpgradeRequired>());
}

TEST(TransactionHeaderDeathTest, SerialisingAnUnknownVersionIsFatal) {
  TransactionHeader slot;
  slot.version = 1;
  // Writing a slot with an unsupported version aborts instead of returning an error.
  EXPECT_DEATH((void)slot.to_bytes(), "commit slot version 1");
}

// ---- the super-header ----

DatabaseHeader new_file_header() {
  // The new-file layout, with the tracker at index 256, the last of the 257 trailing-region pages.
  const auto layout = DatabaseLayout::calculate(1048576 + 4096, kRegionPages, kPage);
  return DatabaseHeader(layout, PageNumber(0, 256, 0), kFileFormatVersion2);
}

TEST(DatabaseHeaderTest, BytesOfANewFile) {
  // Both slots start at offsets 64 and 192, 128 bytes apart, and each holds an empty slot's bytes.
  // Bytes 40..63 stay zero.
  const auto bytes = new_file_header().to_bytes(true);
  const std::vector<std::uint8_t> head = {
      0x70, 0x65, 0x6C, 0x6D, 0x1A, 0x0A, 0xA9, 0x0D, 0x0A,  // magic
      0x04,                                                  // two-phase commit, slot 0
      0x00, 0x00,                                            // reserved
      0x00, 0x10, 0x00, 0x00,                                // page size 4096
      0x82, 0x00, 0x00, 0x00,                                // 130 header pages per region
      0x00, 0x00, 0x10, 0x00,                                // 1,048,576 data pages per region
      0x00, 0x00, 0x00, 0x00,                                // no full region
      0x01, 0x01, 0x00, 0x00,                                // trailing region of 257 pages
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // tracker page r0.256/0
  };
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
  for (std::size_t i = 40; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << i;
  TransactionHeader empty;
  const auto slot = empty.to_bytes();
  EXPECT_TRUE(std::equal(slot.begin(), slot.end(), bytes.begin() + 64));
  EXPECT_TRUE(std::equal(slot.begin(), slot.end(), bytes.begin() + 192));
  EXPECT_EQ(bytes[64], 2);  // both slots version 2

  // Without the magic, the first 9 bytes are zero and every later byte is unchanged.
  const auto no_magic = new_file_header().to_bytes(false);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(no_magic[i], 0) << i;
  EXPECT_TRUE(std::equal(no_magic.begin() + 9, no_magic.end(), bytes.begin() + 9));
}

TEST(DatabaseHeaderTest, RoundTripWithFlags) {
  auto header = new_file_header();
  // Setting recovery and switching the primary to slot 1, on top of the default two-phase bit
  // 0x04, gives a flags byte of 0x07.
  header.set_recovery_required(true);
  // After the swap this slot becomes the primary, which is why the id 9 reads back as the
  // primary's.
  header.secondary_slot().transaction_id = TransactionId(9);
  header.swap_primary_slot();
  auto bytes = header.to_bytes(true);
  EXPECT_EQ(bytes[9], 0x07);
  bytes[9] |= 0xF8;  // bits 3-7 are ignored on read
  auto parsed = DatabaseHeader::from_bytes(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->first, header);
  EXPECT_EQ(parsed->first.primary_slot().transaction_id, TransactionId(9));
  EXPECT_EQ(parsed->second, HeaderRepairInfo{});
}

TEST(DatabaseHeaderTest, ReportsMagicAndSlotDamageWithoutFailing) {
  const auto good = new_file_header().to_bytes(true);
  auto bytes = good;
  bytes[0] = 'x';
  bytes[64 + 50] ^= 1;  // slot 0: the primary
  // HeaderRepairInfo reports, in order, bad magic, a damaged primary slot and a damaged secondary
  // slot. Damage is reported there rather than failing the parse.
  auto parsed = DatabaseHeader::from_bytes(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->second, (HeaderRepairInfo{true, true, false}));
  // The bytes outside the slots are covered by no checksum.
  bytes = good;
  // Changing the reserved bytes, the page size, the header page count, the trailing count or the
  // trailing bytes still parses and reports nothing.
  for (std::size_t i : {10, 11, 16, 24, 40, 63}) bytes[i] ^= 0x10;
  parsed = DatabaseHeader::from_bytes(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->second, HeaderRepairInfo{});
}

TEST(DatabaseHeaderTest, SlotZeroIsCheckedFirst) {
  auto bytes = new_file_header().to_bytes(true);
  // Slot 0's bad version is reported as Corrupted before slot 1's version 1 could ask for an
  // upgrade.
  bytes[64] = 7;
  bytes[192] = 1;
  auto parsed = DatabaseHeader::from_bytes(bytes);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().to_string(), "DB corrupted: Expected file format version <= 3, found 7");
}

TEST(DatabaseHeaderTest, SetLayoutChangesOnlyTheRegionCounts) {
  auto header = new_file_header();
  const auto grown = DatabaseLayout::calculate(2 * kRegionBytes + kPage, kRegionPages, kPage);
  // Growing to two full regions plus one page sets the counts to 2 and 1; an exact two-region
  // layout leaves no trailing pages.
  header.set_layout(grown);
  EXPECT_EQ(header.layout(), grown);
  EXPECT_EQ(header.full_region_count(), 2u);
  EXPECT_EQ(header.trailing_region_data_pages(), 1u);
  header.set_layout(DatabaseLayout::calculate(2 * kRegionBytes, kRegionPages, kPage));
  EXPECT_EQ(header.trailing_region_data_pages(), 0u);
}

TEST(DatabaseHeaderDeathTest, SetLayoutRefusesAnotherGeometry) {
  auto header = new_file_header();
  // A layout with 512 pages per full region does not match the header's geometry, so the call
  // aborts.
  EXPECT_DEATH(header.set_layout(DatabaseLayout(RegionLayout(512, kHeaderPages, kPage), 1, std::nullopt)),
               "full-region geometry");
}

// pick_primary_for_repair: two-phase flag x primary sound/damaged x secondary sound/damaged x
// secondary id lower/equal/higher than the primary's.
TEST(DatabaseHeaderTest, PickPrimaryForRepair) {
  enum class Outcome { Keep, Switch, BothCorrupted, PrimaryCorrupted2pc };
  for (int two_phase = 0; two_phase < 2; ++two_phase) {
    for (int primary_bad = 0; primary_bad < 2; ++primary_bad) {
      for (int secondary_bad = 0; secondary_bad < 2; ++secondary_bad) {
        for (int relation = -1; relation <= 1; ++relation) {
          Outcome want;
          // Expected outcomes: with two-phase commit a sound primary is kept and a damaged one is
          // an error whatever the secondary's state. Without it, a damaged primary switches to a
          // sound secondary, or fails when both are damaged. A sound primary is replaced only by a
          // sound secondary with a higher id: for example primary 10 and secondary 11 gives
          // Switch.
          if (two_phase) {
            want = primary_bad ? Outcome::PrimaryCorrupted2pc : Outcome::Keep;
          } else if (primary_bad) {
            want = secondary_bad ? Outcome::BothCorrupted : Outcome::Switch;
          } else {
            want = (secondary_bad || relation <= 0) ? Outcome::Keep : Outcome::Switch;
          }
          // Each case runs with the primary in slot 0 and in slot 1. A true result means the
          // primary was kept, and false means the slots were swapped.
          for (int primary_index = 0; primary_index < 2; ++primary_index) {
            auto header = new_file_header();
            if (primary_index) header.swap_primary_slot();
            header.set_two_phase_commit(two_phase);
            header.primary_slot().transaction_id = TransactionId(10);
            // relation -1, 0 and 1 give a secondary id of 9, 10 and 11.
            header.secondary_slot().transaction_id = TransactionId(10 + relation);
            const HeaderRepairInfo info{false, primary_bad != 0, secondary_bad != 0};
            const auto result = header.pick_primary_for_repair(info);
            const std::string label = fmt::format("2pc={} primary_bad={} secondary_bad={} rel={}", two_phase,
                                                  primary_bad, secondary_bad, relation);
            switch (want) {
              case Outcome::Keep:
                ASSERT_TRUE(result.has_value()) << label;
                EXPECT_TRUE(*result) << label;
                EXPECT_EQ(header.primary_slot_index(), primary_index) << label;
                break;
              case Outcome::Switch:
                ASSERT_TRUE(result.has_value()) << label;
                EXPECT_FALSE(*result) << label;
                EXPECT_EQ(header.primary_slot_index(), 1 - primary_index) << label;
                break;
              case Outcome::BothCorrupted:
                ASSERT_FALSE(result.has_value()) << label;
                EXPECT_EQ(result.error().to_string(), "DB corrupted: Both commit slots are corrupted") << label;
                break;
              case Outcome::PrimaryCorrupted2pc:
                ASSERT_FALSE(result.has_value()) << label;
                EXPECT_EQ(result.error().to_string(), "DB corrupted: Primary is corrupted despite 2-phase commit")
                    << label;
                break;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelm
