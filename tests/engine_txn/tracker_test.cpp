// The transaction tracker: reader registrations, the writer slot, pins of non-durable commits and
// savepoints, and the guards whose release ends a registration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "transaction_tracker.h"

namespace pelm {
namespace {

using namespace std::chrono_literals;

// Reader registrations are counted per snapshot id, so two readers on 7 give a count of 2, and the
// oldest live read is the smallest id whose count is above zero. It moves from 7 to 9 only once
// both registrations on 7 are released. Each guard is held by shared pointer, so a registration
// ends when the last reference to its guard is dropped, not at every reset.
TEST(TrackerTest, ReadersCountPerSnapshotAndTheOldestBoundsTheRelease) {
  auto tracker = std::make_shared<TransactionTracker>(TransactionId(10));
  EXPECT_EQ(tracker->oldest_live_read_transaction(), std::nullopt);
  // As begin_read does: register, then hand the registration to a guard.
  auto reader = [&](std::uint64_t id) {
    tracker->register_read_transaction(TransactionId(id));
    return TransactionGuard::reader(TransactionId(id), tracker);
  };
  auto a = reader(7);
  auto b = reader(7);
  auto c = reader(9);
  EXPECT_EQ(tracker->registrations(TransactionId(7)), 2u);
  EXPECT_EQ(tracker->oldest_live_read_transaction(), TransactionId(7));
  a.reset();
  EXPECT_EQ(tracker->registrations(TransactionId(7)), 1u);
  auto copy = b;  // a second reference to the same guard is no second registration
  b.reset();
  EXPECT_EQ(tracker->registrations(TransactionId(7)), 1u);
  // This is the last reference to the guard that b held, so only here does the count for 7 fall
  // from 1 to 0 and the oldest read move on to 9.
  copy.reset();
  EXPECT_EQ(tracker->registrations(TransactionId(7)), 0u);
  EXPECT_EQ(tracker->oldest_live_read_transaction(), TransactionId(9));
  c.reset();
  EXPECT_EQ(tracker->oldest_live_read_transaction(), std::nullopt);
}

// The snapshot id comes from the callback (4), not from the id the tracker was built with (5), and
// the returned id is the one that got registered.
TEST(TrackerTest, RegisterReadUsesTheLastCommitUnderTheLock) {
  TransactionTracker tracker(TransactionId(5));
  auto id = tracker.register_read_transaction([]() -> StorageResult<TransactionId> { return TransactionId(4); });
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, TransactionId(4));
  EXPECT_EQ(tracker.registrations(TransactionId(4)), 1u);
  // When the callback fails, its error is passed back unchanged and no registration is made, so
  // the oldest live read stays at 4.
  auto failed = tracker.register_read_transaction(
      []() -> StorageResult<TransactionId> { return std::unexpected(StorageError::previous_io()); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StorageError::previous_io());
  EXPECT_EQ(tracker.oldest_live_read_transaction(), TransactionId(4)) << "a failed begin registers nothing";
}

// The first writer gets 2, the id after the one given at construction. Each waiter blocks in
// start_write_transaction until the live writer ends, so the four waiters take 3 to 6 one at a
// time.
TEST(TrackerTest, WritersQueueAndEachReleaseWakesTheNext) {
  auto tracker = std::make_shared<TransactionTracker>(TransactionId(1));
  auto first = TransactionGuard::writer(tracker->start_write_transaction(), tracker);
  EXPECT_EQ(first->transaction_id(), TransactionId(2));
  EXPECT_EQ(tracker->live_write_transaction(), TransactionId(2));

  constexpr int kWaiters = 4;
  std::atomic<int> started{0};
  std::vector<std::uint64_t> ids(kWaiters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      const TransactionId id = tracker->start_write_transaction();
      ids[i] = id.raw();
      ++started;
      // Holding the slot briefly before ending it keeps the other waiters blocked, so each of them
      // starts only after an end_write_transaction.
      std::this_thread::sleep_for(1ms);
      tracker->end_write_transaction(id);
    });
  }
  // This leaves the threads time to reach start_write_transaction. started must still be 0,
  // because writer 2 is live.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started, 0) << "no writer starts while one is live";
  first.reset();
  for (auto& t : threads) t.join();
  // The threads take the slot in whatever order they win it, so the ids are sorted before they are
  // compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 4, 5, 6}));
  EXPECT_EQ(tracker->live_write_transaction(), std::nullopt);
}

// A non-durable commit of N registers its parent N-1: 5 pins 4 and 6 pins 5, while a commit of 0
// pins nothing. The oldest live read is therefore 4. One clear drops every pin.
TEST(TrackerTest, NonDurableCommitsPinTheirParentsUntilCleared) {
  TransactionTracker tracker(TransactionId(0));
  tracker.register_non_durable_commit(TransactionId(0));  // no parent to pin
  tracker.register_non_durable_commit(TransactionId(5));
  tracker.register_non_durable_commit(TransactionId(6));
  EXPECT_EQ(tracker.registrations(TransactionId(4)), 1u);
  EXPECT_EQ(tracker.registrations(TransactionId(5)), 1u);
  EXPECT_EQ(tracker.oldest_live_read_transaction(), TransactionId(4));
  tracker.clear_pending_non_durable_commits();
  EXPECT_EQ(tracker.oldest_live_read_transaction(), std::nullopt);
  tracker.clear_pending_non_durable_commits();  // empty: nothing changes
  EXPECT_EQ(tracker.oldest_live_read_transaction(), std::nullopt);
}

// The savepoint counter can be restored only while no savepoint exists. Each persistent savepoint
// registers its snapshot as a read, so 20 becomes the oldest live read even though savepoint 1
// holds 30.
TEST(TrackerTest, SavepointsKeepTheirSnapshotsAndTheOldestIsBySavepointId) {
  TransactionTracker tracker(TransactionId(0));
  tracker.restore_savepoint_counter_state(12);
  EXPECT_EQ(tracker.savepoint_counter(), 12u);
  EXPECT_FALSE(tracker.any_savepoint_exists());
  tracker.register_persistent_savepoint(SavepointId{3}, TransactionId(20));
  tracker.register_persistent_savepoint(SavepointId{1}, TransactionId(30));
  EXPECT_TRUE(tracker.any_savepoint_exists());
  EXPECT_EQ(tracker.oldest_savepoint_transaction(), TransactionId(30))
      << "smallest savepoint id, not smallest snapshot";
  EXPECT_EQ(tracker.oldest_live_read_transaction(), TransactionId(20));
  // Releasing savepoint 1 also removes the registration on its snapshot 30, which leaves savepoint
  // 3 (snapshot 20) as the oldest.
  tracker.deallocate_savepoint(SavepointId{1}, TransactionId(30));
  EXPECT_EQ(tracker.oldest_savepoint_transaction(), TransactionId(20));
  EXPECT_EQ(tracker.registrations(TransactionId(30)), 0u);
}

// Three misuses abort the process: releasing an unregistered snapshot, ending a writer that is not
// the live one, and restoring the counter while a savepoint exists. The threadsafe style
// re-executes the test binary for each death check instead of forking the running process.
TEST(TrackerDeathTest, BrokenRegistrationsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TransactionTracker tracker(TransactionId(0));
  EXPECT_DEATH(tracker.deallocate_read_transaction(TransactionId(3)), "releasing snapshot 3 that has no registration");
  EXPECT_DEATH(tracker.end_write_transaction(TransactionId(1)), "not the live writer");
  tracker.register_persistent_savepoint(SavepointId{1}, TransactionId(2));
  EXPECT_DEATH(tracker.restore_savepoint_counter_state(1), "while savepoints exist");
}

TEST(TrackerTest, AFakeGuardReleasesNothing) {
  // A fake guard carries no transaction id and no tracker.
  auto guard = TransactionGuard::fake();
  EXPECT_EQ(guard->transaction_id(), std::nullopt);
  guard.reset();  // no tracker to tell: nothing happens
}

}  // namespace
}  // namespace pelm
