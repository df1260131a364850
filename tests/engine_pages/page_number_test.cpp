/*
 * Fixes the packed 64-bit form of PageNumber: the index sits in bits 0 to 19, the region in bits
 * 20 to 39 and the order from bit 59, stored little-endian. The tests also cover its text form,
 * well-formedness and file offsets, then the stored byte forms of a 128-bit checksum and of a
 * BtreeHeader.
 */
#include "page_store/page_number.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "page_store/btree_header.h"
#include "page_store/checksum.h"

namespace pelm {
namespace {

struct PackCase {
  PageNumber page;
  std::uint64_t packed;
  const char* text;
};

TEST(PageNumberTest, PacksAndPrints) {
  const std::vector<PackCase> cases = {
      {PageNumber(0, 0, 0), 0, "r0.0/0"},
      {PageNumber(7, 5, 3), (7ull << 20) | 5 | (3ull << 59), "r7.5/3"},
      {PageNumber(0, 256, 0), 256, "r0.256/0"},
      {PageNumber(0xFFFFF, 0xFFFFF, 0), 0xFFFFFull | (0xFFFFFull << 20), "r1048575.1048575/0"},
      {PageNumber(1, 0, 20), (1ull << 20) | (20ull << 59), "r1.0/20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.page.to_le(), c.packed) << c.text;
    EXPECT_EQ(PageNumber::from_le(c.packed), c.page) << c.text;
    EXPECT_EQ(c.page.to_string(), c.text);
    EXPECT_TRUE(c.page.is_well_formed()) << c.text;
  }
}

TEST(PageNumberTest, PackedBytesAreLittleEndian) {
  const PageNumber p(7, 5, 3);
  // 7 << 20 is 0x700000, which puts 0x70 in byte 2, and 3 << 59 gives 0x18 in byte 7.
  const std::array<std::uint8_t, 8> expected = {0x05, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00, 0x18};
  EXPECT_EQ(p.to_le_bytes(), expected);
  EXPECT_EQ(PageNumber::from_le_bytes(expected), p);
}

TEST(PageNumberTest, PackingMasksRegionAndIndexTo20Bits) {
  // 0x100001 and 0x100002 lose bit 20, leaving region 1 and index 2.
  EXPECT_EQ(PageNumber(0x100001, 0x100002, 0).to_le(), 2ull | (1ull << 20));
}

TEST(PageNumberTest, UnpackingDropsIndexBitsAboveTheOrder) {
  // For order 3 only the low 17 index bits survive; bits 17-19 and 40-58 are ignored.
  const std::uint64_t stored = (3ull << 59) | (0b111ull << 17) | 5 | (0x7FFFFull << 40);
  EXPECT_EQ(PageNumber::from_le(stored), PageNumber(0, 5, 3));
}

TEST(PageNumberTest, WellFormedness) {
  // Order 20 is still well formed, as r1.0/20 above shows; 21 is not.
  EXPECT_FALSE(PageNumber::from_le(21ull << 59).is_well_formed());      // order 21
  EXPECT_FALSE(PageNumber::from_le(31ull << 59 | 7).is_well_formed());  // order 31
  // With order 3 the index has 17 bits, so 1 << 17 is one too many.
  EXPECT_FALSE(PageNumber(0, 1u << 17, 3).is_well_formed());
  EXPECT_TRUE(PageNumber(0, (1u << 17) - 1, 3).is_well_formed());
}

TEST(PageNumberTest, AddressRange) {
  // A region spans 130 header pages plus 1,048,576 data pages, and one page precedes region 0.
  const std::uint64_t page = 4096, region = (130 + 1048576) * page, header = 130 * page;
  const auto r0 = PageNumber(0, 256, 0).address_range(page, region, header);
  EXPECT_EQ(r0.offset, page + header + 256 * page);
  EXPECT_EQ(r0.length, page);
  const auto r1 = PageNumber(2, 3, 2).address_range(page, region, header);
  // An order-2 page is four pages long and its index counts in those units, so r2.3/2 starts 12
  // pages into region 2's data.
  EXPECT_EQ(r1.offset, page + 2 * region + header + 3 * (page << 2));
  EXPECT_EQ(r1.length, page << 2);
}

TEST(ChecksumTest, KnownValuesAndStoredForm) {
  // XXH3-128 of the empty input with seed 0.
  const Checksum128 empty = xxh3_checksum({});
  EXPECT_EQ(static_cast<std::uint64_t>(empty), 0x6001C324468D497Full);
  EXPECT_EQ(static_cast<std::uint64_t>(empty >> 64), 0x99AA06D3014798D8ull);
  const auto bytes = checksum_to_le_bytes(empty);
  // Each 64-bit half is stored little-endian with the low half in bytes 0 to 7, so byte 0 is the
  // low byte of the low half.
  EXPECT_EQ(bytes[0], 0x7F);  // low 64 bits first
  EXPECT_EQ(bytes[8], 0xD8);
  EXPECT_EQ(checksum_from_le_bytes(bytes), empty);
}

TEST(BtreeHeaderTest, StoredForm) {
  const BtreeHeader h{PageNumber(1, 2, 0), (Checksum128{0xAABB} << 64) | 0x1122, 99};
  const auto b = h.to_le_bytes();
  const std::array<std::uint8_t, 32> expected = {
      0x02, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,  // root r1.2/0
      0x22, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // checksum low
      0xBB, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // checksum high
      99,   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // length
  };
  EXPECT_EQ(b, expected);
  EXPECT_EQ(BtreeHeader::from_le_bytes(b), h);
}

}  // namespace
}  // namespace pelm
