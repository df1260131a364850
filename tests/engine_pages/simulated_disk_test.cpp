// The fault-injecting disk that crash tests build on: faults, the event record, power loss.
#include "pelm/testing/simulated_disk.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace pelm::testing {
namespace {

// Builds n bytes, each set to v.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

TEST(SimulatedDiskTest, FailsTheNthCallOnceOrFromThenOn) {
  auto disk = SimulatedDisk::create(bytes(100, 0));
  auto backend = disk->backend();
  // Rules count calls per operation from 1, so this fails the second write once. The read rule
  // fails the first read and every later one with errno 28; without a given error a failure
  // reports os error 5.
  disk->fail_nth(DiskOp::Write, 2);
  disk->fail_nth(DiskOp::Read, 1, /*and_after=*/true, IoError::from_errno(28));
  EXPECT_TRUE(backend->write(0, bytes(4, 1)).has_value());
  auto second = backend->write(4, bytes(4, 2));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().raw_os_error(), 5);
  EXPECT_TRUE(backend->write(8, bytes(4, 3)).has_value());
  // The failed write at offset 4 left the initial zeros in place.
  EXPECT_EQ(disk->contents()[4], 0);  // the failed write changed nothing
  EXPECT_EQ(disk->contents()[8], 3);
  for (int i = 0; i < 3; ++i) {
    auto r = backend->read(0, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "No space left on device (os error 28)");
  }
  // Failed calls are still counted: three writes including the failed one, and three reads that
  // all failed.
  EXPECT_EQ(disk->calls(DiskOp::Write), 3u);
  EXPECT_EQ(disk->calls(DiskOp::Read), 3u);
  // Removing the and_after read rule lets reads succeed again.
  disk->clear_faults();
  EXPECT_TRUE(backend->read(0, 4).has_value());
}

TEST(SimulatedDiskTest, RulesCountFromWhenTheyAreSet) {
  auto disk = SimulatedDisk::create();
  auto backend = disk->backend();
  EXPECT_TRUE(backend->sync_data(false).has_value());
  // The count starts when the rule is set, not at disk creation: the earlier sync does not use up
  // the rule, so the next sync fails and the one after passes.
  disk->fail_nth(DiskOp::Sync, 1);
  EXPECT_FALSE(backend->sync_data(false).has_value());
  EXPECT_TRUE(backend->sync_data(false).has_value());
}

TEST(SimulatedDiskTest, FailEverything) {
  auto disk = SimulatedDisk::create(bytes(10, 0));
  auto backend = disk->backend();
  disk->fail_everything();
  EXPECT_FALSE(backend->len().has_value());
  EXPECT_FALSE(backend->read(0, 1).has_value());
  EXPECT_FALSE(backend->write(0, bytes(1, 1)).has_value());
  EXPECT_FALSE(backend->set_len(0).has_value());
  EXPECT_FALSE(backend->sync_data(false).has_value());
  // No failed call changes the contents.
  EXPECT_EQ(disk->contents(), bytes(10, 0));
}

TEST(SimulatedDiskTest, RecordsEveryCallInOrder) {
  auto disk = SimulatedDisk::create();
  auto backend = disk->backend();
  // The failing sync is still recorded. The 8192 passed to set_len sits in the same position as a
  // write's offset.
  disk->fail_nth(DiskOp::Sync, 1);
  (void)backend->set_len(8192);
  (void)backend->write(4096, bytes(10, 1));
  (void)backend->sync_data(true);
  (void)backend->read(0, 5);
  (void)backend->len();
  EXPECT_EQ(disk->events(), (std::vector<DiskEvent>{{DiskOp::SetLen, 8192, 0, false},
                                                    {DiskOp::Write, 4096, 10, false},
                                                    {DiskOp::Sync, 0, 0, true},
                                                    {DiskOp::Read, 0, 5, false},
                                                    {DiskOp::Len, 0, 0, false}}));
}

TEST(SimulatedDiskTest, ReadsPastTheEndFail) {
  auto disk = SimulatedDisk::create(bytes(10, 7));
  // Bytes 8..11 run past a 10-byte disk, so the whole read fails rather than returning two bytes.
  auto r = disk->backend()->read(8, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer");
}

TEST(SimulatedDiskTest, PowerLossDropsEverythingAfterTheLastSync) {
  auto disk = SimulatedDisk::create(bytes(8192, 0));
  auto backend = disk->backend();
  ASSERT_TRUE(backend->write(0, bytes(100, 1)).has_value());
  ASSERT_TRUE(backend->sync_data(false).has_value());
  ASSERT_TRUE(backend->write(50, bytes(100, 2)).has_value());
  ASSERT_TRUE(backend->set_len(16384).has_value());
  disk->fail_nth(DiskOp::Sync, 1);
  EXPECT_FALSE(backend->sync_data(false).has_value());  // a failed sync makes nothing durable

  // The image returned is the one at the last successful sync, 8192 bytes with bytes 0..99 set to
  // 1. The later write of 2s and the growth to 16384 are lost, yet contents() still shows the live
  // state.
  const auto lost = disk->power_loss();
  EXPECT_EQ(lost, disk->durable_contents());
  ASSERT_EQ(lost.size(), 8192u);
  EXPECT_EQ(lost[60], 1);
  EXPECT_EQ(disk->contents().size(), 16384u);
  EXPECT_EQ(disk->contents()[60], 2);
}

TEST(SimulatedDiskTest, PowerLossKeepsAChosenSubsetTornAtTearUnits) {
  auto disk = SimulatedDisk::create(bytes(4 * 4096, 0));
  auto backend = disk->backend();
  // One write over three tear units, starting mid-unit; then a length change.
  ASSERT_TRUE(backend->write(2048, bytes(2 * 4096, 9)).has_value());
  ASSERT_TRUE(backend->set_len(2 * 4096).has_value());
  // The write covers [2048, 10240) and is split at 4096-byte boundaries into 2048, 4096 and 2048
  // bytes. set_len adds a fourth chunk, and `operation` numbers the call: 0 for the write, 1 for
  // set_len.
  const auto chunks = disk->pending_chunks();
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].offset, 2048u);
  EXPECT_EQ(chunks[0].length, 2048u);
  EXPECT_EQ(chunks[1].offset, 4096u);
  EXPECT_EQ(chunks[1].length, 4096u);
  EXPECT_EQ(chunks[2].offset, 8192u);
  EXPECT_EQ(chunks[2].length, 2048u);
  EXPECT_EQ(chunks[3].op, DiskOp::SetLen);
  for (const auto& c : chunks) EXPECT_EQ(c.operation, c.op == DiskOp::SetLen ? 1u : 0u);

  // Keep only the middle unit: a torn write.
  const auto torn = disk->power_loss([](const PendingChunk& c) { return c.offset == 4096; });
  ASSERT_EQ(torn.size(), 4u * 4096);
  EXPECT_EQ(torn[2048], 0);
  EXPECT_EQ(torn[4096], 9);
  EXPECT_EQ(torn[8191], 9);
  EXPECT_EQ(torn[8192], 0);
  // Keep the truncation too.
  const auto all = disk->power_loss([](const PendingChunk&) { return true; });
  EXPECT_EQ(all, disk->contents());
  EXPECT_EQ(all.size(), 2u * 4096);
}

TEST(SimulatedDiskTest, SnapshotsAreIndependentAndDurable) {
  auto disk = SimulatedDisk::create(bytes(10, 0));
  ASSERT_TRUE(disk->backend()->write(0, bytes(2, 5)).has_value());
  // The snapshot copies the current contents into a separate disk where everything is durable and
  // nothing is pending or recorded; the later write of 6s does not reach it.
  auto copy = disk->snapshot();
  ASSERT_TRUE(disk->backend()->write(0, bytes(2, 6)).has_value());
  EXPECT_EQ(copy->contents()[0], 5);
  EXPECT_EQ(copy->power_loss()[0], 5);  // everything in a snapshot is durable
  EXPECT_TRUE(copy->pending_chunks().empty());
  EXPECT_TRUE(copy->events().empty());
}

}  // namespace
}  // namespace pelm::testing
