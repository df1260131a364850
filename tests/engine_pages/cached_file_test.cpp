// The page cache: read cache, write buffer, budgets, spill and flush, and the sticky I/O failure.
#include "page_store/cached_file.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "page_images.h"
#include "pelm/testing/simulated_disk.h"

namespace pelm {
namespace {

using testing::DiskEvent;
using testing::DiskOp;
using testing::SimulatedDisk;

using test_images::at;
using test_images::disk_of;
using test_images::kBig;
using test_images::kPage;

// Offsets of the disk's write events in the order they happened.
std::vector<std::uint64_t> write_offsets(const SimulatedDisk& disk) {
  std::vector<std::uint64_t> out;
  for (const DiskEvent& e : disk.events()) {
    if (e.op == DiskOp::Write) out.push_back(e.offset);
  }
  return out;
}

// Checks a page out, fills it with `byte` and hands it back.
void put(PagedCachedFile& file, std::uint64_t offset, std::uint8_t byte) {
  // Passing true means overwrite, so a page in neither cache comes back zeroed without a read.
  auto page = file.write(offset, kPage, true);
  ASSERT_TRUE(page.has_value()) << page.error();
  std::fill(page->mem_mut().begin(), page->mem_mut().end(), byte);
}

TEST(PagedCachedFileTest, ReadMissThenHit) {
  // disk_of(n) fills page p with byte p + 1, so page 2 reads as 3.
  auto disk = disk_of(4);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  // A Clean miss reads the disk once and keeps the buffer in the read cache.
  auto first = file.read(at(2), kPage, PageHint::Clean);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((**first)[0], 3);
  EXPECT_EQ(disk->calls(DiskOp::Read), 1u);
  EXPECT_TRUE(file.read_cache_contains(at(2)));
  EXPECT_EQ(file.read_cache_bytes(), kPage);
  auto second = file.read(at(2), kPage, PageHint::None);
  ASSERT_TRUE(second.has_value());
  // A hit shares the cached buffer.
  EXPECT_EQ(second->get(), first->get());  // the same buffer, not a copy
  EXPECT_EQ(disk->calls(DiskOp::Read), 1u);
}

TEST(PagedCachedFileTest, WriteStartsFromWhatTheCachesHold) {
  auto disk = disk_of(4);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  // In neither cache: overwrite gives zeros without reading the file...
  {
    // Overwrite skips the read.
    auto page = file.write(at(0), kPage, true);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->mem()[0], 0);
  }
  EXPECT_EQ(disk->calls(DiskOp::Read), 0u);
  // ...without overwrite the file's bytes.
  {
    auto page = file.write(at(1), kPage, false);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->mem()[0], 2);
  }
  EXPECT_EQ(disk->calls(DiskOp::Read), 1u);
  // In the read cache: the cached bytes are kept even with overwrite, and moved, not read.
  ASSERT_TRUE(file.read(at(3), kPage, PageHint::Clean).has_value());
  {
    auto page = file.write(at(3), kPage, true);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->mem()[0], 4);
  }
  EXPECT_EQ(disk->calls(DiskOp::Read), 2u);
  EXPECT_FALSE(file.read_cache_contains(at(3)));
  EXPECT_EQ(file.read_cache_bytes(), 0u);
  // In the write buffer: its current bytes.
  put(file, at(3), 0x77);
  {
    auto page = file.write(at(3), kPage, true);
    EXPECT_EQ(page->mem()[0], 0x77);
  }
  EXPECT_EQ(file.write_buffer_bytes(), 3 * kPage);
}

TEST(PagedCachedFileTest, DirtyPagesAreReadFromTheWriteBufferUnlessClean) {
  auto disk = disk_of(2);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  put(file, at(1), 0xAB);
  // A hint of None returns the buffered dirty bytes. Clean bypasses the write buffer and reads the
  // file.
  auto dirty = file.read(at(1), kPage, PageHint::None);
  ASSERT_TRUE(dirty.has_value());
  EXPECT_EQ((**dirty)[0], 0xAB);
  auto clean = file.read(at(1), kPage, PageHint::Clean);
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ((**clean)[0], 2);  // the file still holds the old bytes
  EXPECT_EQ(disk->contents()[at(1)], 2);
}

TEST(PagedCachedFileTest, FlushWritesSyncsAndMovesPagesIntoTheReadCache) {
  auto disk = disk_of(3);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  put(file, at(2), 0x22);
  put(file, at(0), 0x11);
  disk->clear_events();
  // Pages go out in offset order (0 before 2, though 2 was written first), followed by one sync.
  ASSERT_TRUE(file.flush(false).has_value());
  EXPECT_EQ(disk->events(), (std::vector<DiskEvent>{{DiskOp::Write, at(0), kPage, false},
                                                    {DiskOp::Write, at(2), kPage, false},
                                                    {DiskOp::Sync, 0, 0, false}}));
  EXPECT_EQ(disk->durable_contents()[at(2)], 0x22);
  EXPECT_EQ(file.write_buffer_bytes(), 0u);
  EXPECT_FALSE(file.write_buffer_contains(at(0)));
  EXPECT_TRUE(file.read_cache_contains(at(0)));
  // The flushed page is served from the read cache, with no disk read.
  auto page = file.read(at(0), kPage, PageHint::Clean);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ((**page)[0], 0x11);
  EXPECT_EQ(disk->calls(DiskOp::Read), 0u);
}

// A backend that tells single writes from gathered ones.
class WriteCountingBackend final : public StorageBackend {
 public:
  // Forwards every call to inner and records each write call's offset with its piece count.
  explicit WriteCountingBackend(std::unique_ptr<StorageBackend> inner) : inner_(std::move(inner)) {}
  std::string describe() const override { return inner_->describe(); }
  std::expected<std::uint64_t, IoError> len() override { return inner_->len(); }
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::size_t len) override {
    return inner_->read(offset, len);
  }
  std::expected<void, IoError> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  std::expected<void, IoError> sync_data(bool eventual) override { return inner_->sync_data(eventual); }
  std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    calls->push_back({offset, 1});
    return inner_->write(offset, data);
  }
  std::expected<void, IoError> write_gathered(std::uint64_t offset,
                                              std::span<const std::span<const std::uint8_t>> pieces) override {
    calls->push_back({offset, pieces.size()});
    return inner_->write_gathered(offset, pieces);
  }

  // (offset, pieces) of every write call.
  std::shared_ptr<std::vector<std::pair<std::uint64_t, std::size_t>>> calls =
      std::make_shared<std::vector<std::pair<std::uint64_t, std::size_t>>>();

 private:
  std::unique_ptr<StorageBackend> inner_;
};

TEST(PagedCachedFileTest, FlushWritesAdjacentPagesInOneCall) {
  auto disk = disk_of(8);
  auto counting = std::make_unique<WriteCountingBackend>(disk->backend());
  auto calls = counting->calls;
  PagedCachedFile file(std::move(counting), kPage, kBig, kBig);
  for (std::size_t p : {5, 1, 2, 7, 3}) put(file, at(p), static_cast<std::uint8_t>(0x30 + p));
  ASSERT_TRUE(file.flush(false).has_value());
  using Call = std::pair<std::uint64_t, std::size_t>;
  // Pages 1-3 are adjacent and go out in one gathered call with 3 pieces. Pages 5 and 7 each go
  // out alone.
  EXPECT_EQ(*calls, (std::vector<Call>{{at(1), 3}, {at(5), 1}, {at(7), 1}}));
  // The disk saw every page, in offset order, then the sync.
  EXPECT_EQ(write_offsets(*disk), (std::vector<std::uint64_t>{at(1), at(2), at(3), at(5), at(7)}));
  for (std::size_t p : {1, 2, 3, 5, 7}) EXPECT_EQ(disk->durable_contents()[at(p)], 0x30 + p);
  // Page 4 was never written and keeps its initial byte, 5.
  EXPECT_EQ(disk->durable_contents()[at(4)], 5);
}

TEST(PagedCachedFileTest, FlushDropsPagesBeyondTheReadCacheBudget) {
  auto disk = disk_of(3);
  // The read cache budget is one page, the write budget is large.
  PagedCachedFile file(disk->backend(), kPage, kPage, kBig);  // room for one page
  put(file, at(0), 0x11);
  put(file, at(1), 0x12);
  ASSERT_TRUE(file.flush_write_buffer().has_value());
  EXPECT_EQ(file.read_cache_bytes(), kPage);
  // Exactly one of the two flushed pages stays cached. Which one is not fixed, so the test handles
  // both.
  EXPECT_NE(file.read_cache_contains(at(0)), file.read_cache_contains(at(1)));
  const std::uint64_t dropped = file.read_cache_contains(at(0)) ? at(1) : at(0);
  auto page = file.read(dropped, kPage, PageHint::Clean);  // read again from the file
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ((**page)[0], dropped == at(0) ? 0x11 : 0x12);
  EXPECT_EQ(disk->calls(DiskOp::Read), 1u);
}

TEST(PagedCachedFileTest, ReadCacheEvictsFromTheShardInSecondChanceOrder) {
  // Offsets kReadCacheShards pages apart are taken to land in one shard, which holds two pages
  // under this budget.
  constexpr std::size_t kShardStride = PagedCachedFile::kReadCacheShards;
  auto disk = disk_of(3 * kShardStride + 1);
  PagedCachedFile file(disk->backend(), kPage, 2 * kPage, kBig);
  const std::uint64_t a = at(0), b = at(kShardStride), c = at(2 * kShardStride), d = at(3 * kShardStride);
  ASSERT_TRUE(file.read(a, kPage, PageHint::Clean).has_value());
  ASSERT_TRUE(file.read(b, kPage, PageHint::Clean).has_value());
  ASSERT_TRUE(file.read(a, kPage, PageHint::Clean).has_value());  // a hit: a gets a second chance
  ASSERT_TRUE(file.read(c, kPage, PageHint::Clean).has_value());
  EXPECT_TRUE(file.read_cache_contains(a));
  // Loading c needs room. a has its flag set, so it is spared with the flag cleared, and b goes.
  EXPECT_FALSE(file.read_cache_contains(b));
  EXPECT_TRUE(file.read_cache_contains(c));
  // a's second chance sent it behind c, so c goes next; a's flag is spent after that.
  ASSERT_TRUE(file.read(d, kPage, PageHint::Clean).has_value());
  EXPECT_TRUE(file.read_cache_contains(a));
  EXPECT_FALSE(file.read_cache_contains(c));
  // Reloading c needs room again. a has no flag left now, so it goes, and the cache stays at its
  // two-page budget.
  ASSERT_TRUE(file.read(c, kPage, PageHint::Clean).has_value());
  EXPECT_FALSE(file.read_cache_contains(a));
  EXPECT_EQ(file.read_cache_bytes(), 2 * kPage);
}

TEST(PagedCachedFileTest, SpillWritesOlderPagesInSecondChanceOrderAndSkipsCheckedOutOnes) {
  auto disk = disk_of(8);
  // The write budget is three pages.
  PagedCachedFile file(disk->backend(), kPage, kBig, 3 * kPage);
  put(file, at(0), 0xA0);
  put(file, at(1), 0xA1);
  put(file, at(2), 0xA2);
  EXPECT_TRUE(write_offsets(*disk).empty());
  put(file, at(3), 0xA3);  // over budget: the oldest page goes out
  EXPECT_EQ(write_offsets(*disk), (std::vector<std::uint64_t>{at(0)}));
  EXPECT_FALSE(file.write_buffer_contains(at(0)));
  EXPECT_FALSE(file.read_cache_contains(at(0)));  // a spilled page does not enter the read cache
  EXPECT_EQ(file.write_buffer_bytes(), 3 * kPage);

  // A None read counts as a use and gives page 1 a second chance, so the next spill passes it and
  // writes page 2.
  ASSERT_TRUE(file.read(at(1), kPage, PageHint::None).has_value());  // page 1 used again
  put(file, at(4), 0xA4);
  EXPECT_EQ(write_offsets(*disk), (std::vector<std::uint64_t>{at(0), at(2)}));

  {
    // While held, page 1 stays out of the spill order as pages 5 and 6 push the buffer over
    // budget.
    auto held = file.write(at(1), kPage, false);  // checked out: never spilled
    ASSERT_TRUE(held.has_value());
    put(file, at(5), 0xA5);
    put(file, at(6), 0xA6);
  }
  const auto written = write_offsets(*disk);
  EXPECT_EQ(std::count(written.begin(), written.end(), at(1)), 0);
  // Page 2's spilled bytes reached the file.
  EXPECT_EQ(disk->contents()[at(2)], 0xA2);
}

TEST(PagedCachedFileTest, SpillGivesUpWhenEveryPageIsCheckedOut) {
  auto disk = disk_of(4);
  // The write budget is one page. Both checkouts stay held, so the spill finds no page it may
  // write.
  PagedCachedFile file(disk->backend(), kPage, kBig, kPage);
  auto a = file.write(at(0), kPage, true);
  auto b = file.write(at(1), kPage, true);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(file.write_buffer_bytes(), 2 * kPage);  // over budget, nothing to write
  EXPECT_TRUE(write_offsets(*disk).empty());
}

TEST(PagedCachedFileTest, CancelAndInvalidate) {
  auto disk = disk_of(3);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  // Neither call has anything to act on yet, and both must be harmless.
  file.cancel_pending_write(at(1));  // not buffered: nothing happens
  file.invalidate_cache(at(1), kPage);
  put(file, at(1), 0x55);
  // Cancelling drops the buffered page without writing it.
  file.cancel_pending_write(at(1));
  EXPECT_EQ(file.write_buffer_bytes(), 0u);
  ASSERT_TRUE(file.flush(false).has_value());
  EXPECT_EQ(disk->contents()[at(1)], 2);  // the cancelled bytes never reached the file

  ASSERT_TRUE(file.read(at(2), kPage, PageHint::Clean).has_value());
  file.invalidate_cache(at(2), kPage);
  EXPECT_FALSE(file.read_cache_contains(at(2)));
  ASSERT_TRUE(file.read(at(0), kPage, PageHint::Clean).has_value());
  file.invalidate_cache_all();
  EXPECT_EQ(file.read_cache_bytes(), 0u);
}

TEST(PagedCachedFileTest, ResizeDropsTheReadCacheAndSetsTheLength) {
  auto disk = disk_of(2);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  ASSERT_TRUE(file.read(at(0), kPage, PageHint::Clean).has_value());
  // Resizing empties the read cache and sets the raw file length to 5 pages.
  ASSERT_TRUE(file.resize(5 * kPage).has_value());
  EXPECT_EQ(file.read_cache_bytes(), 0u);
  EXPECT_EQ(file.raw_file_len(), 5 * kPage);
}

TEST(PagedCachedFileTest, AReadOfAnotherLengthAtACachedOffsetIsCorrupted) {
  auto disk = disk_of(4);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  ASSERT_TRUE(file.read(at(0), kPage, PageHint::Clean).has_value());
  // A cached entry of another length is reported as Corrupted rather than read again. The same
  // holds for a page in the write buffer.
  auto r = file.read(at(0), 2 * kPage, PageHint::Clean);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StorageError::Corrupted>());
  put(file, at(2), 1);
  EXPECT_FALSE(file.read(at(2), 2 * kPage, PageHint::None).has_value());
}

// ---- the sticky I/O failure ----

TEST(PagedCachedFileTest, AFailedSyncRefusesEveryLaterFileOperation) {
  auto disk = disk_of(4);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  ASSERT_TRUE(file.read(at(0), kPage, PageHint::Clean).has_value());
  put(file, at(1), 0x31);
  // The first sync fails. The error text comes from OS error 5.
  disk->fail_nth(DiskOp::Sync, 1);
  auto failed = file.flush(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "I/O error: Input/output error (os error 5)");
  EXPECT_TRUE(file.io_failed());
  disk->clear_faults();  // the disk works again; the cache still refuses

  // After any I/O failure, each operation that needs the disk returns this same error, even after
  // the disk recovers.
  const StorageError previous = StorageError::previous_io();
  EXPECT_EQ(file.flush(false).error(), previous);
  EXPECT_EQ(file.read(at(2), kPage, PageHint::Clean).error(), previous);
  EXPECT_EQ(file.write(at(2), kPage, false).error(), previous);
  EXPECT_EQ(file.raw_file_len().error(), previous);
  EXPECT_EQ(file.read_direct(0, 9).error(), previous);
  // What needs no I/O still works.
  EXPECT_TRUE(file.read(at(0), kPage, PageHint::Clean).has_value());
  EXPECT_TRUE(file.write(at(3), kPage, true).has_value());
  // A resize drops the read cache before it refuses.
  EXPECT_EQ(file.resize(8 * kPage).error(), previous);
  EXPECT_EQ(file.read(at(0), kPage, PageHint::Clean).error(), previous);
  EXPECT_EQ(disk->calls(DiskOp::SetLen), 0u);
}

TEST(PagedCachedFileTest, AFailedSpillKeepsThePageBuffered) {
  auto disk = disk_of(4);
  // The write budget is one page, so checking out page 1 forces page 0 to spill, and that write is
  // made to fail.
  PagedCachedFile file(disk->backend(), kPage, kBig, kPage);
  put(file, at(0), 0x41);
  disk->fail_nth(DiskOp::Write, 1);
  auto spill = file.write(at(1), kPage, true);
  ASSERT_FALSE(spill.has_value());
  EXPECT_TRUE(spill.error().is<StorageError::Io>());
  // Page 0 remains buffered and page 1 was not added.
  EXPECT_EQ(file.write_buffer_bytes(), kPage);
  EXPECT_EQ(file.write(at(2), kPage, true).error(), StorageError::previous_io());
  // The unwritten page is still there and can be checked out again without I/O.
  auto again = file.write(at(0), kPage, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->mem()[0], 0x41);
}

TEST(PagedCachedFileTest, AFailedFlushKeepsEveryPageBuffered) {
  auto disk = disk_of(4);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  put(file, at(0), 0x51);
  put(file, at(1), 0x52);
  // The second write fails, so neither page leaves the buffer and no sync is issued.
  disk->fail_nth(DiskOp::Write, 2);
  EXPECT_TRUE(file.flush(false).error().is<StorageError::Io>());
  EXPECT_TRUE(file.write_buffer_contains(at(0)));
  EXPECT_TRUE(file.write_buffer_contains(at(1)));
  EXPECT_EQ(disk->calls(DiskOp::Sync), 0u);
}

TEST(PagedCachedFileTest, AFailedReadMissSetsTheFlag) {
  auto disk = disk_of(2);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  // Page 5 lies beyond the 2-page file. The short read fails, sets the sticky flag, and the
  // uncached page 0 is refused after it.
  auto past_end = file.read(at(5), kPage, PageHint::Clean);
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error().to_string(), "I/O error: failed to fill whole buffer");
  EXPECT_EQ(file.read(at(0), kPage, PageHint::Clean).error(), StorageError::previous_io());
}

// ---- broken invariants ----

TEST(PagedCachedFileDeathTest, BrokenInvariantsAreFatal) {
  auto disk = disk_of(4);
  PagedCachedFile file(disk->backend(), kPage, kBig, kBig);
  // 100 is not a multiple of the page size. Each block below dies in its own child process.
  EXPECT_DEATH((void)file.write(100, kPage, true), "not a multiple of the page size");
  EXPECT_DEATH(
      {
        auto held = file.write(at(0), kPage, true);
        (void)file.read(at(0), kPage, PageHint::None);
      },
      "read while checked out");
  EXPECT_DEATH(
      {
        auto held = file.write(at(0), kPage, true);
        auto twice = file.write(at(0), kPage, true);
      },
      "already checked out");
  EXPECT_DEATH(
      {
        auto held = file.write(at(0), kPage, true);
        (void)file.flush_write_buffer();
      },
      "checked out during a flush");
  // Writing with a length that differs from the cached entry is fatal, whereas a read with a
  // mismatched length returns Corrupted.
  EXPECT_DEATH(
      {
        (void)file.read(at(1), kPage, PageHint::Clean);
        (void)file.write(at(1), 2 * kPage, true);
      },
      "cache inconsistency 8192 != 4096 for offset 4096");
}

}  // namespace
}  // namespace pelm
