// Bitmaps, the buddy allocator, the region tracker and Allocators, with their byte images.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_store/allocators.h"
#include "page_store/bitmap.h"
#include "page_store/buddy_allocator.h"
#include "page_store/cached_file.h"
#include "page_store/region_header.h"
#include "page_store/region_tracker.h"
#include "pelm/testing/simulated_disk.h"
#include "util/le.h"

namespace pelm {
namespace {

// Pages in a full region, 2^20 = 1048576; as a buddy allocator's capacity it gives a maximum order
// of 20, as checked further down.
constexpr std::uint32_t kRegionPages = 1u << 20;

// Collects the bit length of every level, root first and leaf last, so a test can compare the
// whole shape at once.
std::vector<std::uint32_t> level_lengths(const BtreeBitmap& b) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < b.level_count(); ++i) out.push_back(b.level(i).len());
  return out;
}

// Each level above the leaf holds one bit per 64-bit word of the level below, rounded up. So 1000
// bits need 16 words, giving a 16-bit root. 65 bits need 2 words. 64 bits fit one word, so no
// summary level is added. 2^20 bits shrink by 64 three times: 16384, 256, 4.
TEST(BtreeBitmapTest, LevelShapes) {
  EXPECT_EQ(level_lengths(BtreeBitmap(1000)), (std::vector<std::uint32_t>{16, 1000}));
  EXPECT_EQ(level_lengths(BtreeBitmap(1u << 20)), (std::vector<std::uint32_t>{4, 256, 16384, 1048576}));
  EXPECT_EQ(level_lengths(BtreeBitmap(64)), (std::vector<std::uint32_t>{64}));
  EXPECT_EQ(level_lengths(BtreeBitmap(65)), (std::vector<std::uint32_t>{2, 65}));
}

// A new bitmap starts with every bit set, so the search finds nothing until a bit is cleared. The
// capacities straddle the 64-bit word and level boundaries.
TEST(BtreeBitmapTest, FindFirstUnset) {
  for (std::uint32_t capacity : {1u, 63u, 64u, 65u, 1000u, 4097u, 1u << 20}) {
    BtreeBitmap b(capacity);
    EXPECT_EQ(b.find_first_unset(), std::nullopt) << "all set, capacity " << capacity;
    const std::uint32_t last = capacity - 1;
    b.clear(last);
    EXPECT_EQ(b.find_first_unset(), last) << capacity;
    // For capacities 1 and 2, capacity / 2 equals the last bit, and setting it again would undo
    // the clear of the last bit.
    if (capacity > 2) {
      b.clear(capacity / 2);
      EXPECT_EQ(b.find_first_unset(), capacity / 2) << capacity;
      b.set(capacity / 2);
    }
    EXPECT_EQ(b.find_first_unset(), last) << capacity;
    b.set(last);
    EXPECT_EQ(b.find_first_unset(), std::nullopt) << capacity;
  }
}

TEST(BtreeBitmapTest, SummaryBitsFollowFullWords) {
  // Bits 128-191 are exactly leaf word 2, so root bit 2 tracks whether that whole word is set.
  BtreeBitmap b(4096);  // levels: 1 word of 64 bits over 64 words
  for (std::uint32_t i = 128; i < 192; ++i) b.clear(i);
  EXPECT_FALSE(b.level(0).get(2));
  for (std::uint32_t i = 128; i < 191; ++i) b.set(i);
  EXPECT_FALSE(b.level(0).get(2));  // one bit of word 2 still clear
  b.set(191);
  EXPECT_TRUE(b.level(0).get(2));
  EXPECT_EQ(b.find_first_unset(), std::nullopt);
}

// Leaf size traced: 1000 bits round up to 16 words, 128 bytes, plus its 4-byte bit count, 132
// bytes. 24 + 132 = 156. Every header field is a little-endian u32.
TEST(BtreeBitmapTest, ImageRoundTripAndLayout) {
  BtreeBitmap b(1000);
  b.clear(3);
  b.clear(999);
  const auto image = b.to_vec();
  ASSERT_EQ(image.size(), 156u);
  EXPECT_EQ(util::load_le32(image.data()), 2u);        // levels
  EXPECT_EQ(util::load_le32(image.data() + 4), 24u);   // root ends after 4 + 8 + 12
  EXPECT_EQ(util::load_le32(image.data() + 8), 156u);  // leaf ends the image
  EXPECT_EQ(util::load_le32(image.data() + 12), 16u);  // root bit count
  EXPECT_EQ(util::load_le32(image.data() + 24), 1000u);
  auto back = BtreeBitmap::from_bytes(image);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, b);
}

// Each case is a valid 1000-bit image with one field damaged, or a cut-short image, and every one
// must decode to a Corrupted error. No case may crash or decode.
TEST(BtreeBitmapTest, MalformedImagesAreCorrupted) {
  BtreeBitmap b(1000);
  b.clear(70);
  const auto good = b.to_vec();
  struct Case {
    std::string name;
    std::vector<std::uint8_t> image;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  // 100 bytes cuts the image partway through the leaf words.
  cases.push_back({"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + 100)});
  auto edit = [&](std::string name, auto f) {
    auto img = good;
    f(img);
    cases.push_back({std::move(name), std::move(img)});
  };
  edit("no levels", [](auto& i) { util::store_le32(i.data(), 0); });
  edit("too many levels", [](auto& i) { util::store_le32(i.data(), 1000000); });
  edit("end past the image", [](auto& i) { util::store_le32(i.data() + 8, 4000); });
  // 2 is inside the level table itself, before the first level can start.
  edit("end before start", [](auto& i) { util::store_le32(i.data() + 4, 2); });
  // A root of 23 - 12 bytes is 4 + 7, which is not a count plus whole 8-byte words.
  edit("level not 4 plus words", [](auto& i) { util::store_le32(i.data() + 4, 23); });
  // 5000 bits would need 79 words, but the leaf has room for only 16.
  edit("bit count without its words", [](auto& i) { util::store_le32(i.data() + 24, 5000); });
  // Bits past the capacity of 1000 must stay set in a valid image.
  edit("clear padding", [](auto& i) { i[155] = 0; });                  // leaf bits 1016-1023
  // Root words start at byte 16, after the 12-byte table and the 4-byte root count. Leaf word 0
  // (bits 0-63) is full because only bit 70 was cleared.
  edit("summary disagrees", [](auto& i) { i[16] &= 0xFE; });           // root bit 0 over a full word
  edit("summary claims a full word", [](auto& i) { i[16] |= 0x02; });  // root bit 1, word 1 not full
  for (const auto& c : cases) {
    auto r = BtreeBitmap::from_bytes(c.image);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is<StorageError::Corrupted>()) << c.name;
  }
}

// ---- BuddyAllocator ----

bool free_block(const BuddyAllocator& a, std::uint32_t index, std::uint8_t order) {
  // Block indices count blocks of the given order, so the first page is index << order. For
  // example, order 7, index 1 covers pages 128-255.
  return a.is_free_block(index, order);
}

TEST(BuddyAllocatorTest, ImageOfAFullRegionIs529312Bytes) {
  // Here the pages used equal the capacity, so every page is covered.
  const BuddyAllocator a(kRegionPages, kRegionPages);
  EXPECT_EQ(a.max_order(), 20);
  EXPECT_EQ(a.serialized_len(), 529312u);
  EXPECT_EQ(a.to_vec().size(), 529312u);
}

TEST(BuddyAllocatorTest, NewCoversWithLargestBlocksFirst) {
  // 257 pages are covered by one 256-page block at index 0 of order 8 and one single page at 256.
  // The capacity stays at the full region size while the length is 257.
  const BuddyAllocator a(257, kRegionPages);
  EXPECT_TRUE(free_block(a, 0, 8));
  EXPECT_TRUE(free_block(a, 256, 0));
  EXPECT_EQ(a.highest_free_order(), 8);
  EXPECT_EQ(a.capacity(), kRegionPages);
  EXPECT_EQ(a.len(), 257u);
}

TEST(BuddyAllocatorTest, FirstFitSplitsOnlyWhenNeeded) {
  // First fit takes the free order-0 block at page 256 before touching the order-8 block. The next
  // order-0 request then splits block 0 down, leaving one free buddy at index 1 in each order from
  // 0 to 7.
  BuddyAllocator a(257, kRegionPages);
  EXPECT_EQ(a.alloc(0), 256u);
  EXPECT_EQ(a.alloc(0), 0u);
  EXPECT_TRUE(free_block(a, 1, 0));
  for (std::uint8_t k = 1; k <= 7; ++k) EXPECT_TRUE(free_block(a, 1, k)) << int(k);
  EXPECT_FALSE(free_block(a, 0, 8));
  EXPECT_TRUE(a.is_allocated(0, 0));
  EXPECT_TRUE(a.is_allocated(256, 0));
  // 21 is above the maximum order of 20.
  EXPECT_EQ(a.alloc(21), std::nullopt);
  EXPECT_EQ(a.alloc(9), std::nullopt);  // no block that large is free
  // The order-7 buddy left by the split is index 1, and alloc returns that index, not a page
  // number.
  EXPECT_EQ(a.alloc(7), 1u);            // pages 128-255
}

TEST(BuddyAllocatorTest, FreeMergesWithFreeBuddies) {
  // Freeing page 0 merges upward with each free buddy, back to the order-8 block.
  BuddyAllocator a(257, kRegionPages);
  ASSERT_EQ(a.alloc(0), 256u);
  ASSERT_EQ(a.alloc(0), 0u);
  a.free(0, 0);
  EXPECT_TRUE(free_block(a, 0, 8));
  // The order-8 buddy would be pages 256-511, and page 256 is taken.
  EXPECT_FALSE(free_block(a, 0, 9));  // stops: page 256 is allocated
  a.free(256, 0);
  EXPECT_TRUE(free_block(a, 256, 0));  // its buddy 257 does not exist
  // After both frees the state equals a fresh allocator, including its bitmaps.
  EXPECT_EQ(a, BuddyAllocator(257, kRegionPages));
}

TEST(BuddyAllocatorTest, Resize) {
  // Growing 257 to 1024 pages merges the order-8 block, the page at 256 and the new pages into one
  // order-10 block at 0.
  BuddyAllocator grown(257, kRegionPages);
  grown.resize(1024);
  EXPECT_TRUE(free_block(grown, 0, 10));
  EXPECT_EQ(grown.highest_free_order(), 10);
  EXPECT_EQ(grown.len(), 1024u);

  BuddyAllocator shrunk(1024, kRegionPages);
  // Shrinking must leave the same blocks as building at the smaller length.
  shrunk.resize(257);
  EXPECT_EQ(shrunk, BuddyAllocator(257, kRegionPages));

  // Growing around allocated pages frees only the new ones.
  BuddyAllocator used(257, kRegionPages);
  ASSERT_EQ(used.alloc(0), 256u);
  used.resize(300);
  // Pages 257-299 are new, 300 - 257 = 43, and they follow the allocated page 256.
  EXPECT_EQ(used.trailing_free_pages(), 43u);
  EXPECT_TRUE(used.is_allocated(256, 0));
  EXPECT_TRUE(free_block(used, 0, 8));
}

TEST(BuddyAllocatorTest, RecordAllocSplitsTheFreeBlockAroundIt) {
  // record_alloc takes a specific page rather than searching. Page 5 lies in the order-8 block at
  // 0, which splits into the buddies traced below: page 4, pages 6-7 (order 1, index 3), pages 0-3
  // (order 2, index 0) and pages 8-15 (order 3, index 1), and so on up the orders.
  BuddyAllocator a(257, kRegionPages);
  a.record_alloc(5, 0);
  EXPECT_TRUE(a.is_allocated(5, 0));
  EXPECT_TRUE(free_block(a, 4, 0));
  EXPECT_TRUE(free_block(a, 3, 1));
  EXPECT_TRUE(free_block(a, 0, 2));
  EXPECT_TRUE(free_block(a, 1, 3));
  EXPECT_FALSE(a.is_free(5, 0));
  a.free(5, 0);
  EXPECT_EQ(a, BuddyAllocator(257, kRegionPages));
}

TEST(BuddyAllocatorTest, TrailingFreePages) {
  // Trailing free pages are those after the last allocated page. Taking page 423 leaves 1024 - 424
  // = 600. Taking page 1023 leaves 0.
  BuddyAllocator a(1024, kRegionPages);
  EXPECT_EQ(a.trailing_free_pages(), 1024u);
  a.record_alloc(423, 0);
  EXPECT_EQ(a.trailing_free_pages(), 600u);
  a.record_alloc(1023, 0);
  EXPECT_EQ(a.trailing_free_pages(), 0u);
}

TEST(BuddyAllocatorTest, ImageRoundTripsAnyMix) {
  // The fixed seed 7 replays the same mix of allocations (orders 0-4) and frees, about a third of
  // them frees, on every run.
  std::mt19937 rng(7);
  BuddyAllocator a(5000, kRegionPages);
  std::vector<std::pair<std::uint32_t, std::uint8_t>> live;
  for (int i = 0; i < 400; ++i) {
    if (!live.empty() && rng() % 3 == 0) {
      const std::size_t pick = rng() % live.size();
      a.free(live[pick].first, live[pick].second);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
    } else {
      const auto order = static_cast<std::uint8_t>(rng() % 5);
      if (auto p = a.alloc(order)) live.emplace_back(*p, order);
    }
  }
  auto image = a.to_vec();
  image[1] = 0xAA;  // bytes 1-3 are ignored on read
  image[3] = 0x55;
  auto back = BuddyAllocator::from_bytes(image);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, a);
  // Re-encoding the decoded allocator must give identical bytes, not just an equal value.
  EXPECT_EQ(back->to_vec(), a.to_vec());
}

TEST(BuddyAllocatorTest, MalformedImagesAreCorrupted) {
  // A capacity of 1024 gives maximum order 10, stored in byte 0.
  const BuddyAllocator a(1000, 1024);
  const auto good = a.to_vec();
  const std::uint8_t m = good[0];
  ASSERT_EQ(m, 10);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> image;
  };
  std::vector<Case> cases;
  auto edit = [&](std::string name, auto f) {
    auto img = good;
    f(img);
    cases.push_back({std::move(name), std::move(img)});
  };
  // Three bytes cannot hold the order byte, the reserved bytes and the page count at bytes 4-7.
  cases.push_back({"truncated header", {10, 0, 0}});
  cases.push_back({"truncated tables", std::vector<std::uint8_t>(good.begin(), good.begin() + 20)});
  edit("order above 20", [](auto& i) { i[0] = 21; });
  edit("order of another capacity", [](auto& i) { i[0] = 9; });
  edit("more pages than capacity", [](auto& i) { util::store_le32(i.data() + 4, 1025); });
  edit("free end past the image", [](auto& i) { util::store_le32(i.data() + 8, 0xFFFFFF); });
  // End offsets follow the header as m + 1 free-table entries, then m + 1 allocated-table entries.
  // This zeroes the first allocated entry.
  edit("allocated end before its start", [&](auto& i) { util::store_le32(i.data() + 8 + 4 * (m + 1), 0); });
  // Page 999 is still in a free block in the bitmaps, but a length of 999 excludes it.
  edit("free block beyond the pages", [](auto& i) { util::store_le32(i.data() + 4, 999); });
  for (const auto& c : cases) {
    auto r = BuddyAllocator::from_bytes(c.image);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is<StorageError::Corrupted>()) << c.name;
  }
  // An order's bitmap of another size: splice in the free image of a smaller allocator.
  const auto other = BuddyAllocator(512, 512).to_vec();
  auto mixed = good;
  // Both sources start just past their offset tables: 10 + 10 entries for the 512-page image, 11 +
  // 11 for this one. So this overwrites the first bitmap bytes with a bitmap sized for a different
  // capacity.
  std::copy(other.begin() + 8 + 8 * 10, other.begin() + 8 + 8 * 10 + 40, mixed.begin() + 8 + 8 * 11);
  EXPECT_FALSE(BuddyAllocator::from_bytes(mixed).has_value());
}

TEST(BuddyAllocatorDeathTest, BrokenPreconditionsAreFatal) {
  // Each block runs in a child process and must die with a message containing the given text. Page
  // 3 lies inside the free order-8 block.
  EXPECT_DEATH(
      {
        BuddyAllocator a(257, kRegionPages);
        a.free(3, 0);
      },
      "already free");
  EXPECT_DEATH(
      {
        BuddyAllocator a(16, 16);
        a.free(20, 0);
      },
      "20 must be less than 16");
  EXPECT_DEATH(
      {
        BuddyAllocator a(16, 128);
        a.resize(129);
      },
      "beyond the capacity");
  EXPECT_DEATH(
      {
        BuddyAllocator a(16, 16);
        a.record_alloc(0, 0);
        a.record_alloc(0, 0);
      },
      "already taken");
}

// ---- RegionTracker ----

TEST(RegionTrackerTest, ImageOf1000RegionsIs3284Bytes) {
  // 3284 = 8 + 21 × 156: an order count (21, for orders 0-20), the byte length of each bitmap,
  // then one 156-byte image of a 1000-bit bitmap per order.
  const RegionTracker t(kRegionTrackerMinCapacity, kRegionTrackerOrders);
  const auto image = t.to_vec();
  ASSERT_EQ(image.size(), 3284u);
  EXPECT_EQ(util::load_le32(image.data()), 21u);
  EXPECT_EQ(util::load_le32(image.data() + 4), 156u);
  auto back = RegionTracker::from_page(image);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

TEST(RegionTrackerTest, FreeAndFullCoverTheirOrders) {
  // mark_free(order, region) clears the region's bit at that order and every lower one, and
  // find_free(order) returns the lowest region with a clear bit there. Region 3 is free up to
  // order 8, region 1 up to order 2.
  RegionTracker t(kRegionTrackerMinCapacity, kRegionTrackerOrders);
  t.mark_free(8, 3);
  t.mark_free(2, 1);
  EXPECT_EQ(t.find_free(0), 1u);
  EXPECT_EQ(t.find_free(2), 1u);
  EXPECT_EQ(t.find_free(3), 3u);
  EXPECT_EQ(t.find_free(8), 3u);
  EXPECT_EQ(t.find_free(9), std::nullopt);
  t.mark_full(1, 1);  // orders 1 and up
  EXPECT_EQ(t.find_free(0), 1u);
  EXPECT_EQ(t.find_free(1), 3u);
}

TEST(RegionTrackerTest, GrowingKeepsEveryClearBit) {
  // Region 0 is free up to order 4, region 999 up to order 20. ensure_capacity(999) fits the
  // existing 1000 regions. ensure_capacity(1000) needs region index 1000, so the tracker grows,
  // here to 2048.
  RegionTracker t(kRegionTrackerMinCapacity, kRegionTrackerOrders);
  t.mark_free(4, 0);
  t.mark_free(20, 999);
  t.ensure_capacity(999);
  EXPECT_EQ(t.capacity(), 1000u);
  t.ensure_capacity(1000);
  EXPECT_EQ(t.capacity(), 2048u);
  t.mark_free(20, 1000);
  EXPECT_EQ(t.find_free(4), 0u);
  // Region 0 stops at order 4, so order 5 finds region 999, whose bits survived the growth.
  EXPECT_EQ(t.find_free(5), 999u);
  t.mark_full(0, 999);
  EXPECT_EQ(t.find_free(20), 1000u);
}

TEST(RegionTrackerTest, MalformedPagesAreCorrupted) {
  // The cases are: empty, 3 bytes, an order count of 20, a bitmap length of 157, 0 or 0xFFFFFFFF,
  // and the image one byte short.
  const auto good = RegionTracker(kRegionTrackerMinCapacity, kRegionTrackerOrders).to_vec();
  auto wrong_orders = good;
  util::store_le32(wrong_orders.data(), 20);
  auto too_long = good;
  util::store_le32(too_long.data() + 4, 157);
  auto zero_len = good;
  util::store_le32(zero_len.data() + 4, 0);
  auto huge = good;
  util::store_le32(huge.data() + 4, 0xFFFFFFFF);
  const std::vector<std::vector<std::uint8_t>> cases = {
      {}, {1, 2, 3}, wrong_orders, too_long, zero_len, huge, std::vector<std::uint8_t>(good.begin(), good.end() - 1)};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = RegionTracker::from_page(cases[i]);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_TRUE(r.error().is<StorageError::Corrupted>()) << i;
  }
  // Trailing bytes after the images (the rest of the page) are ignored.
  auto page = good;
  page.resize(4096, 0);
  EXPECT_TRUE(RegionTracker::from_page(page).has_value());
}

// ---- Allocators ----

DatabaseLayout layout_of(std::uint32_t full, std::uint32_t trailing) {
  // This assumes the region header takes 130 pages at this page size: an 8-byte prefix plus the
  // 529312-byte image, rounded up to pages.
  const std::uint32_t header = RegionHeader::header_pages_expensive(4096, kRegionPages);
  std::optional<RegionLayout> t;
  // A trailing region exists only when trailing is non-zero. Full regions use the whole
  // kRegionPages.
  if (trailing) t.emplace(trailing, header, 4096);
  return DatabaseLayout(RegionLayout(kRegionPages, header, 4096), full, t);
}

TEST(AllocatorsTest, NewMarksEveryRegionFreeAtItsLargestOrder) {
  // One full region plus a 300-page trailing region make two allocators. The tracker still has its
  // minimum capacity of 1000.
  Allocators a(layout_of(1, 300));
  EXPECT_EQ(a.region_allocators().size(), 2u);
  EXPECT_EQ(a.region_tracker().capacity(), 1000u);
  EXPECT_EQ(a.region_tracker().find_free(20), 0u);
  EXPECT_EQ(a.region_tracker().find_free(8), 0u);
  // Clear bits are hints: region 1 is marked at its allocator's maximum order although it holds
  // at most an order-8 block.
  a.region_tracker().mark_full(0, 0);
  EXPECT_EQ(a.region_tracker().find_free(20), 1u);
}

TEST(AllocatorsTest, ResizeToGrowsAndShrinks) {
  Allocators a(layout_of(0, 257));
  // Growing the trailing region to 1024 pages lets it hold an order-10 block.
  a.resize_to(layout_of(0, 1024));
  EXPECT_EQ(a.region_allocators()[0].len(), 1024u);
  EXPECT_EQ(a.region_tracker().find_free(10), 0u);

  // Going from no full regions to two makes region 0 full length. Region 2 becomes the 5-page
  // trailing region.
  a.resize_to(layout_of(2, 5));
  ASSERT_EQ(a.region_allocators().size(), 3u);
  EXPECT_EQ(a.region_allocators()[0].len(), kRegionPages);
  EXPECT_EQ(a.region_allocators()[2].len(), 5u);
  EXPECT_EQ(a.region_tracker().find_free(20), 0u);

  a.resize_to(layout_of(1, 0));  // drops regions 1 and 2
  ASSERT_EQ(a.region_allocators().size(), 1u);
  // Dropped regions must have their bits set, or order 0 would still find region 1 or 2.
  a.region_tracker().mark_full(0, 0);
  EXPECT_EQ(a.region_tracker().find_free(0), std::nullopt);

  Allocators b(layout_of(0, 1024));
  b.resize_to(layout_of(0, 257));
  // Shrinking through Allocators must match a fresh 257-page allocator exactly.
  EXPECT_EQ(b.region_allocators()[0], BuddyAllocator(257, kRegionPages));
}

TEST(AllocatorsTest, FlushToWritesRegionHeadersAndTrackerPage) {
  auto disk = testing::SimulatedDisk::create();
  const DatabaseLayout layout = layout_of(0, 257);
  PagedCachedFile file(disk->backend(), 4096, 1 << 30, 1 << 30);
  ASSERT_TRUE(file.resize(layout.len()).has_value());
  Allocators a(layout);
  // alloc(0) takes the free single page 256 of region 0, which becomes the tracker page.
  const PageNumber tracker(0, *a.region_allocators()[0].alloc(0), 0);
  ASSERT_TRUE(a.flush_to(tracker, layout, file).has_value());
  ASSERT_TRUE(file.flush(false).has_value());

  const auto bytes = disk->contents();
  // Region 0 starts after the first 4096-byte page of the file.
  const std::size_t region0 = 4096;
  // Byte 0 of a region header is 1. The decode test below rejects 2.
  EXPECT_EQ(bytes[region0], 1);
  // Bytes 4-7 hold the allocator image length, and the image starts at byte 8.
  EXPECT_EQ(util::load_le32(bytes.data() + region0 + 4), 529312u);
  const auto image = a.region_allocators()[0].to_vec();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin() + region0 + 8));
  auto decoded = RegionHeader::decode(std::span(bytes).subspan(region0, 130 * 4096));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, a.region_allocators()[0]);

  // The tracker page is skipped past the first page, region 0's 130 header pages and 256 data
  // pages, landing on page 256.
  const std::size_t tracker_at = 4096 + 130 * 4096 + 256 * 4096;
  const auto tracker_image = a.region_tracker().to_vec();
  EXPECT_TRUE(std::equal(tracker_image.begin(), tracker_image.end(), bytes.begin() + tracker_at));
  auto decoded_tracker = RegionTracker::from_page(std::span(bytes).subspan(tracker_at, 4096));
  ASSERT_TRUE(decoded_tracker.has_value());
  EXPECT_EQ(*decoded_tracker, a.region_tracker());
}

TEST(RegionHeaderTest, DecodeRefusesDamage) {
  std::vector<std::uint8_t> header(130 * 4096);
  RegionHeader::encode(BuddyAllocator(257, kRegionPages), header);
  auto bad_version = header;
  bad_version[0] = 2;
  auto bad_len = header;
  // That length cannot fit in the buffer after the 8-byte prefix.
  util::store_le32(bad_len.data() + 4, 130 * 4096);
  for (const auto& h : {bad_version, bad_len}) {
    auto r = RegionHeader::decode(h);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<StorageError::Corrupted>());
  }
  EXPECT_TRUE(RegionHeader::decode(header).has_value());
}

}  // namespace
}  // namespace pelm
