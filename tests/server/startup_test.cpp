// Start-up configuration, the discovery schedule and the socket listener.
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "http_test_client.h"
#include "process_config.h"
#include "runtime.h"
#include "scoped_env.h"
#include "server/listener.h"
#include "server/startup.h"
#include "test_files.h"
#include "unix_socket.h"

namespace kavo::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::EmbedderdSource;

TEST(EmbedderdSourceTest, FromTheEnvironment) {
  // A nullopt value means the variable is unset; the other three fields are the expected
  // configured_url, from_environment and base_url of the returned source.
  struct Case {
    std::optional<std::string> value;
    std::string configured;
    bool from_environment;
    std::string base;
  };
  const Case cases[] = {
      {std::nullopt, "http://127.0.0.1:8092", false, "http://127.0.0.1:8092"},
      {"  http://h:1//  ", "http://h:1//", true, "http://h:1"},
      {"http://h:1", "http://h:1", true, "http://h:1"},
      {"///", "///", true, ""},
      {"\xff\xfe", "http://127.0.0.1:8092", false, "http://127.0.0.1:8092"},  // not UTF-8: as if unset
  };
  for (const auto& tc : cases) {
    ScopedEnv env;
    if (tc.value) {
      env.set("KAVO_EMBEDDERD_URL", *tc.value);
    } else {
      env.unset("KAVO_EMBEDDERD_URL");
    }
    // Config is read only after the variable has been changed, so each case sees its own value.
    auto source = server::embedderd_source(Config::from_environment());
    // The expected configured URL is streamed so that a failure shows which case it came from.
    ASSERT_TRUE(source.has_value()) << tc.configured;
    EXPECT_EQ(source->configured_url, tc.configured);
    EXPECT_EQ(source->from_environment, tc.from_environment);
    EXPECT_EQ(source->base_url, tc.base);
  }
}

// Each of these values, including one with a non-ASCII escape, is expected to be refused with the
// same message instead of being treated like an unset variable.
TEST(EmbedderdSourceTest, BlankValueIsAnError) {
  for (const char* blank : {"", "  ", "\t\n", "\u3000"}) {
    ScopedEnv env;
    env.set("KAVO_EMBEDDERD_URL", blank);
    auto source = server::embedderd_source(Config::from_environment());
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().message(), "KAVO_EMBEDDERD_URL is set but empty");
  }
}

// The wording depends only on from_environment. A source from the environment quotes
// configured_url as given, trailing slash included, and suggests unsetting the variable. The
// default source names its URL and suggests setting it.
TEST(DiscoveryTimeoutMessage, WordedBySource) {
  EmbedderdSource env{"http://h:9/", true, "http://h:9"};
  EXPECT_EQ(server::discovery_timeout_message(env),
            "KAVO_EMBEDDERD_URL='http://h:9/' is set but the daemon did not respond to /health within 30s. Start "
            "kavo_embedderd or unset the variable to fall back to the loopback default.");
  EmbedderdSource def{"http://127.0.0.1:8092", false, "http://127.0.0.1:8092"};
  EXPECT_EQ(server::discovery_timeout_message(def),
            "kavo_embedderd at default http://127.0.0.1:8092 did not respond to /health within 30s. Start "
            "kavo_embedderd (e.g. `kavo_embedder --start`) or set KAVO_EMBEDDERD_URL.");
}

// Runs await_healthy with a probe that answers from `answers` (false once exhausted) and
// records when each probe was made.
struct ProbeRun {
  // What await_healthy returned for the whole run.
  Result<void> outcome;
  // The elapsed time since the run began at each probe call, one entry per call.
  std::vector<std::chrono::steady_clock::duration> probe_times;
};

// The probe answers answers[next] and then advances; once the list is used up it answers false on
// every further call. io.run() returns only when await_healthy has finished, so future.get() does
// not block. The captured locals are still in scope for the whole run. The source always has the
// environment form, so a failure carries that wording.
ProbeRun run_discovery(std::vector<bool> answers, server::DiscoverySchedule schedule) {
  asio::io_context io;
  std::vector<std::chrono::steady_clock::duration> times;
  auto start = std::chrono::steady_clock::now();
  std::size_t next = 0;
  server::HealthProbe probe = [&]() -> asio::awaitable<bool> {
    times.push_back(std::chrono::steady_clock::now() - start);
    // next is incremented only when an answer exists, so an empty list keeps answering false
    // without reading past its end.
    co_return next < answers.size() && answers[next++];
  };
  EmbedderdSource source{"http://h:1", true, "http://h:1"};
  // use_future hands the coroutine's Result back across io.run() without a completion handler.
  auto future = asio::co_spawn(io, server::await_healthy(probe, source, schedule), asio::use_future);
  io.run();
  return {future.get(), times};
}

// Read with the comments below, the schedule fields are the deadline, the first wait and the cap:
// 5s, 20ms and 60ms. The waits therefore double from 20 to 40 ms, and the third, which would be 80
// ms, is held at 60 ms. Three false answers then a true one give four probes and three waits.
TEST(Discovery, FirstProbeAtOnceThenDoublingBackoffUntilSuccess) {
  auto run = run_discovery({false, false, false, true}, {5s, 20ms, 60ms});
  ASSERT_TRUE(run.outcome.has_value());
  ASSERT_EQ(run.probe_times.size(), 4u);
  // No wait comes before the first probe; the 15 ms only allows for thread scheduling.
  EXPECT_LT(run.probe_times[0], 15ms);
  // Waits of 20, 40, then 60 ms (capped).
  EXPECT_GE(run.probe_times[1] - run.probe_times[0], 20ms);
  // Only lower bounds are checked, because a sleep may overrun but must not end early.
  EXPECT_GE(run.probe_times[2] - run.probe_times[1], 40ms);
  EXPECT_GE(run.probe_times[3] - run.probe_times[2], 60ms);
}

TEST(Discovery, DeadlineIsTestedOnlyAfterAFailedProbe) {
  // Deadline 0: one probe, then the failure; the probe is made even though the deadline has passed.
  auto once = run_discovery({}, {0ms, 10ms, 10ms});
  ASSERT_FALSE(once.outcome.has_value());
  // Exactly one probe: the deadline is checked after a failed probe, never before the first one.
  EXPECT_EQ(once.probe_times.size(), 1u);
  EXPECT_EQ(once.outcome.error().message(),
            "KAVO_EMBEDDERD_URL='http://h:1' is set but the daemon did not respond to /health within 30s. Start "
            "kavo_embedderd or unset the variable to fall back to the loopback default.");

  // A success on the probe after the deadline's last wait still counts: sleeps are not cut short.
  auto late = run_discovery({false, true}, {1ms, 50ms, 50ms});
  EXPECT_TRUE(late.outcome.has_value());
  // The failed probe at the start plus the successful one after the uncut sleep.
  EXPECT_EQ(late.probe_times.size(), 2u);
}

// An EMBEDDER_DATA that is set but empty is an error, unlike an unset one. The cases expect a set
// value to be used as given, trailing slash kept. With it unset the fallback is HOME plus
// "/kavo/var/embedder/data", and with neither set it is the relative "./data". The last case
// expects the same "./data" as having both unset.
TEST(DataDir, FromTheEnvironment) {
  {
    ScopedEnv env;
    env.set("EMBEDDER_DATA", "");
    auto dir = server::data_dir(Config::from_environment());
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message(), "EMBEDDER_DATA is set but empty");
  }
  struct Case {
    std::optional<std::string> data, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/data/", "/h", "/srv/data/"},
      {std::nullopt, "/h", "/h/kavo/var/embedder/data"},
      {std::nullopt, std::nullopt, "./data"},
      {"\xff", std::nullopt, "./data"},
  };
  for (const auto& tc : cases) {
    ScopedEnv env;
    tc.data ? env.set("EMBEDDER_DATA", *tc.data) : env.unset("EMBEDDER_DATA");
    tc.home ? env.set("HOME", *tc.home) : env.unset("HOME");
    auto dir = server::data_dir(Config::from_environment());
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, tc.expected);
  }
}

// The cases expect KAVO_SOCKET_DIR to win over HOME, with "/kavo_embedder" appended. An empty
// value gives the relative "kavo_embedder" instead of an error, unlike EMBEDDER_DATA. When the
// variable is unset the path is built from HOME, so HOME is required only then. The last case
// expects the same error as having both unset.
TEST(SocketDir, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> socket_dir, home;
    std::optional<std::string> expected;  // nullopt: "HOME must be set"
  };
  const Case cases[] = {
      {"/run/x", "/h", "/run/x/kavo_embedder"},
      {"", "/h", "kavo_embedder"},
      {std::nullopt, "/h", "/h/kavo/var/sockets/kavo_embedder"},
      {"/run/x", std::nullopt, "/run/x/kavo_embedder"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"\xff", "\xfe", std::nullopt},
  };
  for (const auto& tc : cases) {
    ScopedEnv env;
    tc.socket_dir ? env.set("KAVO_SOCKET_DIR", *tc.socket_dir) : env.unset("KAVO_SOCKET_DIR");
    tc.home ? env.set("HOME", *tc.home) : env.unset("HOME");
    auto dir = server::socket_dir(Config::from_environment());
    if (tc.expected) {
      ASSERT_TRUE(dir.has_value());
      EXPECT_EQ(dir->native(), *tc.expected);
      // socket_path appends "rpc.sock" to whatever socket_dir returned, the relative case
      // included, for example "kavo_embedder/rpc.sock".
      EXPECT_EQ(server::socket_path(*dir).native(), *tc.expected + "/rpc.sock");
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().message(), "HOME must be set");
    }
  }
}

// The value is expected to be positive and a whole multiple of the page size: with 4096-byte
// pages, 4096 times some n.
TEST(ProcessMemory, IsAWholeNumberOfPages) {
  std::uint64_t bytes = server::process_memory_bytes();
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(bytes % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
}

// Each test gets its own temporary root. The socket path lies two directories below it, and those
// directories do not exist until bind creates them.
class ListenerTest : public ::testing::Test {
 protected:
  // Declared before the paths, because members are initialised in declaration order and root_
  // reads scratch_.
  TempDir scratch_{"kavo-listen"};
  const fs::path root_ = scratch_.path();
  const fs::path dir_ = root_ / "sockets" / "kavo_embedder";
  const fs::path path_ = dir_ / "rpc.sock";
};

TEST_F(ListenerTest, BindsCreatingTheDirectoryAndRemovesItsOwnFile) {
  auto listener = server::Listener::bind(dir_, path_);
  ASSERT_TRUE(listener.has_value()) << listener.error().describe();
  EXPECT_TRUE(fs::is_socket(path_));
  // FD_CLOEXEC means the listening descriptor is closed in any program the process execs.
  int flags = ::fcntl(listener->native_handle(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  listener->remove_socket_file();
  EXPECT_FALSE(fs::exists(path_));
}

// A second bind while the first listener is open must fail with a message naming the path. It must
// also leave the live socket file in place.
TEST_F(ListenerTest, RefusesAPathALiveServerListensOn) {
  auto first = server::Listener::bind(dir_, path_);
  ASSERT_TRUE(first.has_value());
  auto second = server::Listener::bind(dir_, path_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Another server is already listening on " + path_.native());
  EXPECT_TRUE(fs::is_socket(path_));  // the first server's file is untouched
}

TEST_F(ListenerTest, ReplacesAStaleSocketFile) {
  {
    auto killed = server::Listener::bind(dir_, path_);
    ASSERT_TRUE(killed.has_value());
  }  // closed without removing its file, as after a kill
  ASSERT_TRUE(fs::exists(path_));
  // Nothing listens on the leftover file now, and bind is expected to take the path over.
  auto listener = server::Listener::bind(dir_, path_);
  EXPECT_TRUE(listener.has_value());
}

TEST_F(ListenerTest, CleanUpLeavesAFileThatIsNoLongerItsOwn) {
  auto listener = server::Listener::bind(dir_, path_);
  ASSERT_TRUE(listener.has_value());
  // The socket file is swapped for an ordinary file at the same path. remove_socket_file is then
  // expected to leave it, which shows that cleanup checks whether the file is still the listener's
  // own instead of unlinking by name.
  fs::remove(path_);
  { std::ofstream(path_) << "someone else's"; }
  listener->remove_socket_file();
  EXPECT_TRUE(fs::exists(path_));
}

// Three failures are expected. A directory at the socket path gives the OS "address in use"
// message and survives. An over-long path is refused before binding. A regular file in the
// directory chain makes directory creation fail, with the OS error as its single cause.
TEST_F(ListenerTest, BindFailures) {
  fs::create_directories(path_);  // a directory standing at the socket path is not removed
  auto on_directory = server::Listener::bind(dir_, path_);
  ASSERT_FALSE(on_directory.has_value());
  EXPECT_EQ(on_directory.error().message(), "Address already in use (os error 98)");
  EXPECT_TRUE(fs::is_directory(path_));

  // On top of root_'s own length, 100 characters plus "/rpc.sock" exceed the 108 bytes of sun_path
  // on Linux.
  fs::path long_dir = root_ / std::string(100, 'd');
  auto too_long = server::Listener::bind(long_dir, long_dir / "rpc.sock");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "path must be shorter than SUN_LEN");

  { std::ofstream(root_ / "file") << "x"; }
  auto bad_dir = server::Listener::bind(root_ / "file" / "sub", root_ / "file" / "sub" / "rpc.sock");
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().message(), "Failed to create service socket directory");
  ASSERT_EQ(bad_dir.error().causes().size(), 1u);
  EXPECT_EQ(bad_dir.error().causes()[0], "Not a directory (os error 20)");
}

// The shutdown signal must win against a steady stream of connections, not wait for it to stop.
TEST_F(ListenerTest, ShutdownSignalEndsTheLoopWhileConnectionsKeepArriving) {
  auto listener = server::Listener::bind(dir_, path_);
  ASSERT_TRUE(listener.has_value());
  // Per RuntimeTest below, block_on runs the accept loop on the calling thread (here the root
  // thread), while the two workers take spawned tasks.
  Runtime runtime(2);
  // The signal_set starts with no signals added; by the comment at the probe connection, the loop
  // installs its handlers once it runs.
  asio::signal_set signals(runtime.root());
  std::promise<void> loop_done;
  auto finished = loop_done.get_future();
  // block_on holds this thread until the loop returns. loop_done lets the main thread wait with a
  // time limit instead of going straight to join.
  std::thread root([&] {
    runtime.block_on(
        server::accept_loop(*listener, signals, runtime.workers(), std::make_shared<const server::Router>()));
    loop_done.set_value();
  });
  {
    // Served, so the loop runs and its signal handlers are in place.
    TestConnection probe(path_.native());
    // The router is empty, so any path gets 404, and a reply proves the loop is accepting.
    ASSERT_EQ(probe.roundtrip(get("/nothing")).result_int(), 404);
  }

  // flooding tells the clients when to stop; connected counts only the connects that succeeded.
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> connected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      const sockaddr_un addr = unix_address(path_);
      while (flooding) {
        // A connect waits for room in the backlog, which keeps it full, but only briefly, so
        // that the clients finish once nothing accepts any more.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // 100'000 microseconds is a 100 ms limit on how long each connect may wait.
        timeval wait{0, 100'000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++connected;
        ::close(fd);
      }
    });
  }
  // The wait lasts at most 1000 × 5 ms = 5 s, or until 2000 connects have succeeded, so SIGTERM
  // arrives in the middle of the flood.
  for (int i = 0; i < 1000 && connected < 2000; ++i) std::this_thread::sleep_for(5ms);
  ::kill(::getpid(), SIGTERM);
  // The verdict is taken before the clients are stopped, so connections keep arriving for the
  // whole wait.
  const bool stopped = finished.wait_for(10s) == std::future_status::ready;
  flooding = false;
  for (auto& client : clients) client.join();
  root.join();
  EXPECT_TRUE(stopped) << "the accept loop kept serving the stream of connections after SIGTERM";
}

}  // namespace
}  // namespace kavo::testing

namespace kavo::testing {
namespace {

// The expected default is the number of CPUs in the affinity mask. In these cases "3" and "1" are
// used as given, while "0", "-2", "4x" and "" all fall back to that CPU count.
TEST(WorkerThreads, CountFromTheEnvironment) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const auto cpus = static_cast<std::size_t>(CPU_COUNT(&allowed));
  const std::pair<std::optional<std::string>, std::size_t> cases[] = {
      {std::nullopt, cpus}, {"3", 3}, {"1", 1}, {"0", cpus}, {"-2", cpus}, {"4x", cpus}, {"", cpus},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env;
    value ? env.set("KAVO_WORKER_THREADS", *value) : env.unset("KAVO_WORKER_THREADS");
    EXPECT_EQ(worker_thread_count(Config::from_environment()), expected) << value.value_or("(unset)");
  }
}

// The mask is narrowed to the first allowed CPU, the count is read, and the full mask is restored
// before the expectation, so later tests run unpinned.
TEST(WorkerThreads, DefaultFollowsTheCpusTheProcessMayUse) {
  ScopedEnv env;
  env.unset("KAVO_WORKER_THREADS");
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // The loop ends because the mask from sched_getaffinity holds at least one CPU.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t count = worker_thread_count(Config::from_environment());
  ::sched_setaffinity(0, sizeof allowed, &allowed);
  EXPECT_EQ(count, 1u);
}

// The root coroutine runs on the caller's thread, and co_spawn onto workers() moves the inner task
// to another thread whose id comes back through co_await. A second block_on on the same runtime
// returns its coroutine's value.
TEST(RuntimeTest, RootTaskRunsOnTheCallerAndSpawnedTasksOnWorkers) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.worker_count(), 2u);
  const auto caller = std::this_thread::get_id();
  auto worker_thread = runtime.block_on([&]() -> asio::awaitable<std::thread::id> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    auto on_worker = co_await asio::co_spawn(
        runtime.workers(), []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
        asio::use_awaitable);
    co_return on_worker;
  }());
  EXPECT_NE(worker_thread, caller);
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

}  // namespace
}  // namespace kavo::testing
