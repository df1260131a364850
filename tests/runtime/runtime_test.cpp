/*
 * Tests the process runtime. run_blocking moves a job onto another thread, then resumes the
 * awaiting coroutine on its own executor with the job's result or exception. finish_work drains
 * the worker pool within a deadline, or gives up and stops it anyway. thresholds_to_fix decides
 * which glibc malloc thresholds may be set, from the environment's tunables and MALLOC_ variables.
 * A Runtime whose workers cannot all start must throw instead of ending the process.
 */
#include "runtime.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "process_config.h"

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
        // After the await the coroutine is back on the thread running io.run(), which is the only
        // thread serving io.
        EXPECT_EQ(std::this_thread::get_id(), io_thread);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  // The job ran off the io thread, so run_blocking did not run it inline.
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
          // The return type is spelled int so the throwing job has a non-void result. The
          // exception crosses back to the io thread and is rethrown at this co_await.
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
        // job is a named lvalue holding its own copy of owned, so run_blocking receives it by
        // reference rather than as a temporary. After io.run the shared int must be down to its
        // one original owner.
        auto job = [owned, &seen] { seen = *owned; };
        co_await run_blocking(job);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(owned.use_count(), 1);  // released on the pool, once, before the coroutine resumed
}

// A fixture whose background job reports from inside its blocking step sees the job over while
// the step's completion is still to be posted back; it must not free the runtime before that.
TEST(RuntimeFinishWork, WaitsUntilABlockingStepHasHandedBackItsCompletion) {
  Runtime runtime(1);
  std::atomic<bool> reported{false};
  std::atomic<bool> resumed{false};
  asio::co_spawn(
      runtime.workers(),
      [&]() -> asio::awaitable<void> {
        co_await run_blocking([&] {
          reported = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        resumed = true;
      },
      asio::detached);
  while (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Called while the step is still in its 100 ms sleep. finish_work must wait past the step and
  // past the posted completion that sets resumed, well within the 60-second deadline.
  EXPECT_TRUE(runtime.finish_work(std::chrono::seconds(60)));
  EXPECT_TRUE(resumed) << "the runtime stopped before the step's completion ran";
  EXPECT_TRUE(runtime.finish_work(std::chrono::seconds(60))) << "again: nothing left, at once";
}

TEST(RuntimeFinishWork, GivesUpOnWorkThatNeverEndsAndStopsAllTheSame) {
  Runtime runtime(2);
  asio::steady_timer never(runtime.workers(), std::chrono::hours(1));
  std::atomic<bool> cancelled{false};
  never.async_wait([&](const boost::system::error_code& ec) { cancelled = ec == asio::error::operation_aborted; });
  // The timer would wait an hour, so the pool never drains. finish_work returns false after 50 ms,
  // yet the workers end up stopped and the wait's handler is never invoked, not even with
  // operation_aborted.
  EXPECT_FALSE(runtime.finish_work(std::chrono::milliseconds(50)));
  EXPECT_TRUE(runtime.workers().stopped());
  EXPECT_FALSE(cancelled) << "the pending wait is dropped, not run";
}

// What the operator set for glibc stays: a threshold is fixed only when the environment sets
// neither its tunable nor its MALLOC_*_ variable.
TEST(MemoryRelease, LeavesTheThresholdsTheEnvironmentSetsAlone) {
  struct Case {
    const char* tunables;
    const char* mmap;
    const char* trim;
    MallocThresholds fix;
  };
  // The first two rows show that a null pointer and an empty string both count as unset. Tunables
  // are ':'-separated name=value entries whose names must match whole, so the _x suffix and the x
  // prefix match nothing. An entry without a value is ignored. A MALLOC_ variable alone blocks its
  // own threshold. In the last row both variables are set, though the tunable entry names neither.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, {.mmap = true, .trim = true}},
      {"", "", "", {.mmap = true, .trim = true}},
      {"glibc.malloc.mmap_threshold=65536", nullptr, nullptr, {.mmap = false, .trim = true}},
      {"glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=1", nullptr, nullptr, {.mmap = true, .trim = false}},
      {"glibc.malloc.trim_threshold=1:glibc.malloc.mmap_threshold=1", nullptr, nullptr, {.mmap = false, .trim = false}},
      {"glibc.malloc.mmap_threshold_x=1:xglibc.malloc.trim_threshold=1",
       nullptr,
       nullptr,
       {.mmap = true, .trim = true}},
      {"glibc.malloc.mmap_threshold", nullptr, nullptr, {.mmap = true, .trim = true}},  // no value: glibc ignores it
      {nullptr, "131072", nullptr, {.mmap = false, .trim = true}},
      {nullptr, nullptr, "131072", {.mmap = true, .trim = false}},
      {"glibc.malloc.arena_max=1", "1", "1", {.mmap = false, .trim = false}},
  };
  for (const Case& c : cases) {
    // Starts from the real environment and then overwrites all three fields, so each case sees
    // only its own values.
    Config config = Config::from_environment();
    config.glibc_tunables = kbase::EnvValue::from_raw(c.tunables);
    config.malloc_mmap_threshold = kbase::EnvValue::from_raw(c.mmap);
    config.malloc_trim_threshold = kbase::EnvValue::from_raw(c.trim);
    const MallocThresholds fix = thresholds_to_fix(config);
    EXPECT_EQ(fix.mmap, c.fix.mmap) << (c.tunables ? c.tunables : "-") << " " << (c.mmap ? c.mmap : "-");
    EXPECT_EQ(fix.trim, c.fix.trim) << (c.tunables ? c.tunables : "-") << " " << (c.trim ? c.trim : "-");
  }
}

// The address space this process uses now, in bytes.
rlim_t address_space_in_use() {
  unsigned long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  // The first field of /proc/self/statm is the total program size in pages, so pages times the
  // page size gives bytes. An unreadable file yields 0.
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

TEST(RuntimeDeathTest, WorkersThatCannotAllStartFailTheBuildWithoutTerminating) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  // The threadsafe style re-executes the test binary to run the death statement, which suits a
  // process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Room for a few thread stacks only: some workers start, a later one cannot. The threads
  // already running must be stopped and joined, or destroying them ends the process.
  EXPECT_EXIT(
      {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = address_space_in_use() + (rlim_t{256} << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        try {
          // A hundred thousand workers cannot all fit their stacks in 256 MiB above current use.
          // Constructing the Runtime must therefore throw std::system_error, the only path to exit
          // code 0. Exit code 1 means every worker started, and std::terminate would abort with no
          // exit code at all.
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
