#include "runtime.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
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

// The address space this process uses now, in bytes.
rlim_t address_space_in_use() {
  unsigned long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

TEST(RuntimeDeathTest, WorkersThatCannotAllStartFailTheBuildWithoutTerminating) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Room for a few thread stacks only: some workers start, a later one cannot. The threads
  // already running must be stopped and joined, or destroying them ends the process.
  EXPECT_EXIT(
      {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = address_space_in_use() + (rlim_t{256} << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        try {
          Runtime runtime(100'000);
        } catch (const std::system_error&) {
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavo
