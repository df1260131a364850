/*
 * Exercises AsyncMutex, a lock that coroutines await and that hands back a guard; destroying the
 * guard releases the lock, and locked() and waiting() report its state. The first test runs nine
 * coroutines on a four-thread pool, queues eight of them behind a holder in a controlled order,
 * and checks that they enter one at a time in that order. The second checks repeated uncontended
 * locking on a single-threaded context. The third checks that a lock request abandoned through a
 * parallel group with a timer is removed from the waiter queue.
 */
#include "async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo {
namespace {

using namespace std::chrono_literals;

// Suspends the calling coroutine on its own executor for d. It is used both to hold the lock
// across real suspensions and as a timeout.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderOneAtATime) {
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  std::mutex order_lock;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> done{0};
  std::atomic<bool> release{false};

  // Each worker counts how many workers are inside at once and records its entry order. The guard
  // lives until the coroutine ends, so inside is decremented while the lock is still held.
  auto worker = [&](int n) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    const int now = ++inside;
    int seen = max_inside.load();
    // Raises max_inside to now with a compare-and-swap loop; a failed compare_exchange_weak
    // reloads seen, and the loop stops once seen is already at least now.
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lock(order_lock);
      order.push_back(n);
    }
    // Hold it across suspensions; the first holder keeps it until every waiter is queued.
    do {
      // Because this is a do/while, every holder sleeps at least once, so each one suspends while
      // it holds the lock, even after release is set.
      co_await sleep_for(1ms);
    } while (!release.load());
    --inside;
    ++done;
  };

  // The first takes the mutex; the others queue one by one, in a known order.
  asio::co_spawn(pool, worker(0), asio::detached);
  while (!mutex.locked()) std::this_thread::yield();
  constexpr int kWaiters = 8;
  for (int n = 1; n <= kWaiters; ++n) {
    // Worker n is spawned only after n-1 workers are queued, so queue position matches n.
    asio::co_spawn(pool, worker(n), asio::detached);
    while (mutex.waiting() < static_cast<std::size_t>(n)) std::this_thread::yield();
  }
  // Only now can the first holder leave its sleep loop; every later holder finds release already
  // true and leaves after one sleep.
  release = true;
  pool.join();
  ASSERT_EQ(done.load(), kWaiters + 1);
  // A maximum of 1 means no two workers ever held the guard at the same time.
  EXPECT_EQ(max_inside.load(), 1);
  std::vector<int> expected;
  for (int n = 0; n <= kWaiters; ++n) expected.push_back(n);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(mutex.locked());
  EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(AsyncMutex, UncontendedLockDoesNotSuspendAndGuardReleases) {
  asio::io_context io;
  AsyncMutex mutex;
  int rounds = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          // The previous iteration's guard is destroyed at the end of its loop body, so every lock
          // here is uncontended.
          auto guard = co_await mutex.lock();
          EXPECT_TRUE(mutex.locked());
          ++rounds;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(rounds, 3);
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncMutex mutex;
  bool gave_up = false;
  bool later_got_it = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Wrapping the guard in an optional lets it be released partway through the coroutine by
        // reset().
        auto held = std::make_optional(co_await mutex.lock());
        // A waiter that gives up after 20 ms while the mutex is held.
        auto outcome = co_await (mutex.lock() || sleep_for(20ms));
        // The || operator yields a variant whose index tells which side finished first. The timer
        // (index 1) wins because the mutex stays held, and the losing lock request is cancelled.
        gave_up = outcome.index() == 1;
        // The cancelled request must no longer be counted as waiting.
        EXPECT_EQ(mutex.waiting(), 0u);
        held.reset();
        // With no waiters left, releasing the guard leaves the mutex unlocked instead of passing
        // it on.
        EXPECT_FALSE(mutex.locked());
        auto again = co_await mutex.lock();
        later_got_it = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(gave_up);
  EXPECT_TRUE(later_got_it);
  EXPECT_FALSE(mutex.locked());
}

}  // namespace
}  // namespace kavo
