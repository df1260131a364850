#include "runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace kavo {
namespace {

TEST(RunBlocking, ReturnsResultOnCallerExecutorFromAnotherThread) {
  asio::io_context io;
  std::thread::id io_thread = std::this_thread::get_id();
  std::thread::id work_thread;
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await run_blocking([&] {
          work_thread = std::this_thread::get_id();
          return 41 + 1;
        });
        EXPECT_EQ(std::this_thread::get_id(), io_thread);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(work_thread, io_thread);
}

TEST(RunBlocking, RethrowsAndSupportsVoid) {
  asio::io_context io;
  bool caught = false, ran = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await run_blocking([&] { ran = true; });
        try {
          co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          caught = std::string(e.what()) == "boom";
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(caught);
}

TEST(RunBlocking, ANamedOwningJobIsReleasedExactlyOnce) {
  asio::io_context io;
  auto owned = std::make_shared<int>(7);
  int seen = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [owned, &seen] { seen = *owned; };
        co_await run_blocking(job);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(owned.use_count(), 1);  // released on the pool, once, before the coroutine resumed
}

}  // namespace
}  // namespace kavo
