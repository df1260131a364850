// Page-cache reads that only look at the bytes (read_visit): the same bytes, errors and cache
// effects as read(), without a buffer handed out.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "page_store/cached_file.h"
#include "page_images.h"
#include "pelm/testing/simulated_disk.h"

namespace pelm {
namespace {

using testing::DiskOp;
using testing::SimulatedDisk;

using test_images::at;
using test_images::disk_of;
using test_images::kBig;
using test_images::kPage;

// The first byte and length the visit saw; an error when the read failed.
StorageResult<std::pair<std::uint8_t, std::size_t>> visit(PagedCachedFile& file, std::uint64_t offset, std::size_t len,
                                                          PageHint hint) {
  // Stays empty until the callback runs, so the checks below can tell a missing visit from a
  // doubled one.
  std::optional<std::pair<std::uint8_t, std::size_t>> seen;
  // The span is only used inside the callback; copying out its first byte and size lets the caller
  // compare them after read_visit returns.
  auto r = file.read_visit(offset, len, hint, [&](std::span<const std::uint8_t> bytes) {
    EXPECT_FALSE(seen.has_value()) << "visited twice";
    seen.emplace(bytes[0], bytes.size());
  });
  // On failure the callback must not have run; the error is moved out so callers can compare it
  // with what read() reports.
  if (!r) {
    EXPECT_FALSE(seen.has_value()) << "visited although the read failed";
    return std::unexpected(std::move(r.error()));
  }
  EXPECT_TRUE(seen.has_value()) << "not visited";
  return *seen;
}

// Pass 0 misses with a Clean hint and pass 1 hits with None, so the disk read count must stay at 1
// on both passes. The expected first byte 3 at page 2 matches the rest of this file, where each
// page's first byte is its index plus one.
TEST(PagedCachedFileVisit, MissReadsTheFileOnceAndCachesThePage) {
  auto disk = disk_of(4);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  for (int pass = 0; pass < 2; ++pass) {
    auto seen = visit(file, at(2), kPage, pass == 0 ? PageHint::Clean : PageHint::None);
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_EQ(*seen, (std::pair<std::uint8_t, std::size_t>{3, kPage}));
    EXPECT_EQ(disk->calls(DiskOp::Read), 1u);
    EXPECT_TRUE(file.read_cache_contains(at(2)));
    // Exactly one page's worth of bytes is cached after either pass, so the hit added no second
    // copy.
    EXPECT_EQ(file.read_cache_bytes(), kPage);
  }
}

TEST(PagedCachedFileVisit, DirtyPagesComeFromTheWriteBufferUnlessClean) {
  auto disk = disk_of(2);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  // Caching page 1 first means the later visits show which copy each hint prefers: the cached file
  // bytes or the write buffer.
  ASSERT_TRUE(visit(file, at(1), kPage, PageHint::Clean).has_value());  // cached, then changed
  {
    // The write handle is scoped so that it is released before the visits below.
    auto page = file.write(at(1), kPage, false);
    ASSERT_TRUE(page.has_value());
    page->mem_mut()[0] = 0xAB;
  }
  // A None hint sees the 0xAB change still held in the write buffer.
  EXPECT_EQ(visit(file, at(1), kPage, PageHint::None)->first, 0xAB);
  EXPECT_EQ(visit(file, at(1), kPage, PageHint::Clean)->first, 2) << "the file's bytes";
  // Flushing writes the buffered page out, so afterwards a None read still yields 0xAB.
  ASSERT_TRUE(file.flush_write_buffer());
  EXPECT_EQ(visit(file, at(1), kPage, PageHint::None)->first, 0xAB) << "moved into the read cache";
}

// A hit through a visit gives its page a second chance, as a hit through read() does.
TEST(PagedCachedFileVisit, AHitMarksThePageUsed) {
  // The three pages are kReadCacheShards pages apart, and the cache here has room for two pages. a
  // and b fill it, and revisiting a marks a as used, so loading c must evict b.
  constexpr std::size_t kStride = PagedCachedFile::kReadCacheShards;
  auto disk = disk_of(2 * kStride + 1);
  PagedCachedFile file(disk->backend(), kPage, 2 * kPage, kBig);
  const std::uint64_t a = at(0), b = at(kStride), c = at(2 * kStride);
  ASSERT_TRUE(visit(file, a, kPage, PageHint::Clean).has_value());
  ASSERT_TRUE(visit(file, b, kPage, PageHint::Clean).has_value());
  ASSERT_TRUE(visit(file, a, kPage, PageHint::Clean).has_value());
  ASSERT_TRUE(visit(file, c, kPage, PageHint::Clean).has_value());
  EXPECT_TRUE(file.read_cache_contains(a));
  EXPECT_FALSE(file.read_cache_contains(b));
  EXPECT_TRUE(file.read_cache_contains(c));
}

TEST(PagedCachedFileVisit, FailuresMatchRead) {
  auto disk = disk_of(2);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  ASSERT_TRUE(visit(file, at(0), kPage, PageHint::Clean).has_value());
  // Page 0 is cached with length kPage, so asking for 2 * kPage at the same offset is reported as
  // Corrupted, the same error read() gives.
  auto other_length = visit(file, at(0), 2 * kPage, PageHint::None);
  ASSERT_FALSE(other_length.has_value());
  EXPECT_EQ(other_length.error(), file.read(at(0), 2 * kPage, PageHint::None).error());
  EXPECT_TRUE(other_length.error().is<StorageError::Corrupted>());

  // The disk holds only two pages, so page 5 is a short read.
  auto past_end = visit(file, at(5), kPage, PageHint::Clean);
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error().to_string(), "I/O error: failed to fill whole buffer");
  // After one I/O error, a later miss fails with previous_io even inside the file.
  EXPECT_EQ(visit(file, at(1), kPage, PageHint::Clean).error(), StorageError::previous_io());
  EXPECT_EQ(visit(file, at(0), kPage, PageHint::None)->first, 1) << "a hit needs no I/O";
}

}  // namespace
}  // namespace pelm
