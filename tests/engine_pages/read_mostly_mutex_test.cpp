// The read cache's shard lock: writers exclude readers and each other, readers share, and a hold
// on either side makes the other side wait, with more threads than the lock has stripes.
#include "util/read_mostly_mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelm::util {
namespace {

using namespace std::chrono_literals;

// Readers check a pair that writers change in two steps; with the exclusion broken a reader sees
// the halves differ, or a reader and a writer (or two writers) are inside at once.
TEST(ReadMostlyMutex, WritersExcludeReadersAndEachOther) {
  constexpr int kReaders = ReadMostlyMutex::kStripes + 4;  // some threads share a stripe
  constexpr int kWriters = 3;
  constexpr int kRounds = 20000;
  ReadMostlyMutex mutex;
  std::atomic<std::uint64_t> first{0};
  std::atomic<std::uint64_t> second{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> readers_inside{0};
  std::atomic<int> torn{0};
  std::atomic<int> overlaps{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds / 4; ++i) {
        std::unique_lock guard(mutex);
        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) overlaps.fetch_add(1);
        const std::uint64_t next = first.load(std::memory_order_relaxed) + 1;
        first.store(next, std::memory_order_relaxed);
        std::this_thread::yield();
        second.store(next, std::memory_order_relaxed);
        writers_inside.fetch_sub(1);
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock guard(mutex);
        readers_inside.fetch_add(1);
        if (writers_inside.load() != 0) overlaps.fetch_add(1);
        if (first.load(std::memory_order_relaxed) != second.load(std::memory_order_relaxed)) torn.fetch_add(1);
        readers_inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(first.load(), std::uint64_t{kWriters} * (kRounds / 4));
  EXPECT_EQ(second.load(), first.load());
}

// A thread that holds one side; another that asks for the other side must not get it before the
// holder lets go, and must get it after.
struct Exclusion {
  const char* name;
  bool holder_exclusive;
  bool waiter_exclusive;
};

class ReadMostlyMutexWaits : public ::testing::TestWithParam<Exclusion> {};

TEST_P(ReadMostlyMutexWaits, UntilTheHolderLetsGo) {
  const Exclusion c = GetParam();
  ReadMostlyMutex mutex;
  if (c.holder_exclusive) {
    mutex.lock();
  } else {
    mutex.lock_shared();
  }
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    if (c.waiter_exclusive) {
      std::unique_lock guard(mutex);
      got.store(true);
    } else {
      std::shared_lock guard(mutex);
      got.store(true);
    }
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  if (c.holder_exclusive) {
    mutex.unlock();
  } else {
    mutex.unlock_shared();
  }
  waiter.join();
  EXPECT_TRUE(got.load());
}

INSTANTIATE_TEST_SUITE_P(Holds, ReadMostlyMutexWaits,
                         ::testing::Values(Exclusion{"ReaderBlocksWriter", false, true},
                                           Exclusion{"WriterBlocksReader", true, false},
                                           Exclusion{"WriterBlocksWriter", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Readers do not wait for each other: one thread's hold does not keep another's out.
TEST(ReadMostlyMutex, ReadersShare) {
  ReadMostlyMutex mutex;
  std::shared_lock outer(mutex);
  std::atomic<bool> got{false};
  std::thread other([&] {
    std::shared_lock guard(mutex);
    got.store(true);
  });
  other.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace pelm::util
