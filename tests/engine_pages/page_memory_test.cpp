// The pool behind page buffers: blocks are whole, aligned and distinct while held, come back for
// reuse whichever thread frees them, and none is lost when a thread ends holding free blocks.
#include "page_store/page_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "page_store/page.h"

namespace pelm {
namespace {

using page_memory::kPageBlock;

// Allocates as many blocks as `freed` holds into `out`; how many of them are blocks of `freed`.
std::size_t allocate_counting_reused(const std::vector<void*>& freed, std::vector<void*>& out) {
  const std::set<void*> earlier(freed.begin(), freed.end());
  std::size_t reused = 0;
  for (std::size_t i = 0; i < freed.size(); ++i) {
    out.push_back(page_memory::allocate_block());
    reused += earlier.contains(out.back());
  }
  return reused;
}

TEST(PageMemoryTest, BlocksAreAlignedDistinctAndWholeWhileHeld) {
  const std::size_t before = page_memory::blocks_in_use();
  std::vector<void*> held;
  std::set<std::uintptr_t> seen;
  // More than a thread's free list and more than one slab.
  for (std::size_t i = 0; i < 1200; ++i) {
    void* block = page_memory::allocate_block();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % kPageBlock, 0u);
    std::memset(block, static_cast<int>(i & 0xFF), kPageBlock);
    held.push_back(block);
    seen.insert(reinterpret_cast<std::uintptr_t>(block));
  }
  EXPECT_EQ(seen.size(), held.size());
  EXPECT_EQ(page_memory::blocks_in_use(), before + held.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto* bytes = static_cast<const std::uint8_t*>(held[i]);
    ASSERT_EQ(bytes[0], i & 0xFF);
    ASSERT_EQ(bytes[kPageBlock - 1], i & 0xFF);  // no block overlaps the next one handed out
  }
  for (void* block : held) page_memory::free_block(block);
  EXPECT_EQ(page_memory::blocks_in_use(), before);
}

TEST(PageMemoryTest, BlocksFreedOnOtherThreadsAreReusedAndNoneIsLostWhenThreadsEnd) {
  const std::size_t before = page_memory::blocks_in_use();
  std::vector<void*> held;
  for (int i = 0; i < 3000; ++i) held.push_back(page_memory::allocate_block());
  // Freed by threads that end with blocks on their own free lists.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&held, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < held.size(); i += 4) page_memory::free_block(held[i]);
      // Some of the thread's own allocations too, still held by none at its end.
      std::vector<void*> own;
      for (int i = 0; i < 300; ++i) own.push_back(page_memory::allocate_block());
      for (void* block : own) page_memory::free_block(block);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(page_memory::blocks_in_use(), before);
  // The freed blocks come back before new memory is carved.
  std::vector<void*> again;
  EXPECT_GT(allocate_counting_reused(held, again), 2000u);
  for (void* block : again) page_memory::free_block(block);
  EXPECT_EQ(page_memory::blocks_in_use(), before);
}

// After a peak the pool's free blocks can give their memory back; they stay the pool's, and are
// handed out again (faulting in anew) before any new memory is carved.
TEST(PageMemoryTest, ReleasedFreeBlocksLeaveMemoryAndComeBackInUse) {
  const std::size_t before = page_memory::blocks_in_use();
  std::vector<void*> held;
  for (int i = 0; i < 3000; ++i) {
    held.push_back(page_memory::allocate_block());
    std::memset(held.back(), 0xA5, kPageBlock);
  }
  // Freed by a thread that ends, so every block is in the shared pool, none on a thread's list.
  std::thread([&held] {
    for (void* block : held) page_memory::free_block(block);
  }).join();
  auto resident = [](const std::vector<void*>& blocks) {
    std::size_t n = 0;
    for (void* block : blocks) {
      unsigned char in_core = 0;
      if (::mincore(block, kPageBlock, &in_core) == 0 && (in_core & 1) != 0) ++n;
    }
    return n;
  };
  EXPECT_EQ(resident(held), held.size());

  EXPECT_GE(page_memory::release_free_blocks(), held.size());
  EXPECT_EQ(resident(held), 0u);
  EXPECT_EQ(page_memory::blocks_in_use(), before);

  std::vector<void*> again;
  EXPECT_GT(allocate_counting_reused(held, again), 2000u);
  for (void* block : again) std::memset(block, 0x5A, kPageBlock);  // released blocks are writable again
  for (void* block : again) page_memory::free_block(block);
  EXPECT_EQ(page_memory::blocks_in_use(), before);
}

TEST(PageMemoryTest, PageBuffersOfEverySizeHoldTheirBytesAndZeroWhenAskedTo) {
  const std::size_t before = page_memory::blocks_in_use();
  for (const std::size_t size : {std::size_t{16}, kPageBlock, 2 * kPageBlock, kPageBlock - 1}) {
    SCOPED_TRACE(size);
    {
      // A recycled block holds old bytes; a zeroed buffer must not show them.
      PageBuffer dirty(size);
      std::memset(dirty.data(), 0xEE, size);
    }
    PageBuffer zeroed(size, 0);
    EXPECT_EQ(std::count(zeroed.begin(), zeroed.end(), 0), static_cast<std::ptrdiff_t>(size));
    PageBuffer copy = zeroed;
    copy[size - 1] = 7;
    EXPECT_EQ(zeroed[size - 1], 0);
    EXPECT_EQ(page_memory::blocks_in_use(), before + (size == kPageBlock ? 2 : 0));
  }
  EXPECT_EQ(page_memory::blocks_in_use(), before);
}

// Free blocks are kept sorted; a sort that lost or repeated one would hand a block out twice.
TEST(PageMemoryTest, BlockSortMatchesAComparisonSortAtEverySizeAndSpread) {
  struct Case {
    std::size_t count;
    std::uint64_t spread_blocks;  // addresses drawn from this many blocks above a base
  };
  const Case cases[] = {
      {0, 1}, {1, 1}, {2, 2}, {511, 600}, {512, 512}, {513, 1 << 20}, {5000, 5000}, {5000, 1ull << 36},
  };
  std::mt19937_64 rng(7);
  std::vector<void*> scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " blocks over " << c.spread_blocks);
    std::set<std::uint64_t> picked;
    while (picked.size() < c.count) picked.insert(rng() % c.spread_blocks);
    std::vector<void*> blocks;
    for (std::uint64_t b : picked) blocks.push_back(reinterpret_cast<void*>((std::uint64_t{1} << 40) + b * kPageBlock));
    std::shuffle(blocks.begin(), blocks.end(), rng);
    std::vector<void*> expected = blocks;
    std::sort(expected.begin(), expected.end(), std::greater<>());
    page_memory::sort_blocks_descending(blocks, scratch);
    EXPECT_EQ(blocks, expected);
  }
}

}  // namespace
}  // namespace pelm
