/*
 * Tests ProcClient, which sends JSON-RPC over HTTP through a socket path to a manager, here
 * StandinProc. StandinProc records every connection and request and can be switched, for all
 * methods or for one, to normal replies or to failure modes. The socket path comes from
 * KAVO_PROC_SOCKET or a default under HOME or /tmp. Connecting probes the path once, and an
 * unlinked client answers every call with an empty result at once. A linked client opens one
 * connection per call, numbers requests across all methods, runs one exchange at a time in arrival
 * order under a deadline, and turns each failure into an empty result. Only failed cancels log a
 * warning, and log forwards beyond a cap are dropped and counted.
 */
#include "proc_client.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <optional>

#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <kjson/writer.h>
#include <logger/event.h>

#include "async_test.h"
#include "log_capture.h"
#include "process_config.h"
#include "scoped_env.h"
#include "standin_proc.h"

namespace kavo {
namespace {

using kavo::testing::LogCapture;
using kavo::testing::ScopedEnv;
using kavo::testing::run_on;
using kavo_test::TempDir;
using nlohmann::json;
using standin::StandinProc;
using namespace std::chrono_literals;

std::string body_of(const StandinProc::Request& r) { return r.body; }

// ProcClient::log as a call with a result, for run_on().
asio::awaitable<bool> logged(const ProcClient& client, std::string src, std::string content,
                             std::vector<std::string> tags) {
  co_await client.log(std::move(src), std::move(content), std::move(tags));
  co_return true;
}

class Linked : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drains events captured by earlier tests so each test sees only its own.
    LogCapture::installed().take();
    // The probe runs inside connect_at, which is why one connection already exists when a test
    // begins.
    client = std::make_unique<ProcClient>(run_on(io, ProcClient::connect_at(proc.socket_path(), options())));
    ASSERT_TRUE(client->is_linked());
  }
  // A 300 ms deadline keeps the Hang cases short; Stalled overrides it.
  virtual ProcClient::Options options() { return {.deadline = 300ms}; }

  TempDir dir;
  StandinProc proc{dir.path("rpc.sock")};
  asio::io_context io;
  std::unique_ptr<ProcClient> client;
};

TEST(ProcSocketPath, EnvironmentRules) {
  struct Case {
    std::optional<std::string> socket;
    std::optional<std::string> home;
    std::string path;
  };
  // A set, valid-UTF-8 KAVO_PROC_SOCKET is used exactly as given, even when empty. Otherwise the
  // path is HOME followed by kavo/var/sockets/kavo_proc/rpc.sock, with /tmp used when HOME is
  // unset or not UTF-8; an empty HOME leaves just the leading slash.
  const Case cases[] = {
      {"/run/proc.sock", "/home/u", "/run/proc.sock"},
      {" /spaced ", std::nullopt, " /spaced "},  // used unchanged
      {"", "/home/u", ""},                       // empty is the empty path, not the default
      {std::nullopt, "/home/u", "/home/u/kavo/var/sockets/kavo_proc/rpc.sock"},
      {std::nullopt, std::nullopt, "/tmp/kavo/var/sockets/kavo_proc/rpc.sock"},
      {std::nullopt, "", "/kavo/var/sockets/kavo_proc/rpc.sock"},
      {"/bad\xFF", "/home/u", "/home/u/kavo/var/sockets/kavo_proc/rpc.sock"},  // not UTF-8: unset
      {std::nullopt, "/h\xFF", "/tmp/kavo/var/sockets/kavo_proc/rpc.sock"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set_or_unset("KAVO_PROC_SOCKET", c.socket);
    env.set_or_unset("HOME", c.home);
    EXPECT_EQ(ProcClient::socket_path(Config::from_environment()), c.path);
  }
}

TEST(ProcClientStandalone, EveryCallReturnsItsEmptyResultAtOnce) {
  LogCapture::installed().take();
  TempDir dir;
  asio::io_context io;
  // Three paths that can't be connected: a missing file, the empty path, and a path of more than
  // 200 characters.
  const std::string paths[] = {dir.path("missing.sock"), "", "/tmp/" + std::string(200, 'x')};
  for (const auto& path : paths) {
    ProcClient client = run_on(io, ProcClient::connect_at(path));
    EXPECT_FALSE(client.is_linked());
    EXPECT_TRUE(run_on(io, client.list_jobs("kavo_embedder")).empty());
    EXPECT_EQ(run_on(io, client.job_status(1)), std::nullopt);
    EXPECT_FALSE(run_on(io, client.cancel_job(1)));
    run_on(io, logged(client, "s", "c", {}));
    // Unlinked log calls queue nothing, so no forward is counted as dropped.
    EXPECT_EQ(client.dropped_logs(), 0u);
  }
  // The probe failures are debug events, which the facility discards.
  EXPECT_TRUE(LogCapture::installed().take().empty());

  ScopedEnv env;
  // An empty KAVO_PROC_SOCKET stays the empty path, so connect also ends up unlinked.
  env.set("KAVO_PROC_SOCKET", "");
  EXPECT_FALSE(run_on(io, ProcClient::connect(Config::from_environment())).is_linked());
}

TEST_F(Linked, ProbeThenOneConnectionPerCallWithIdsCountingAcrossMethodsAndFailures) {
  // The only connection so far is the probe from connect_at.
  ASSERT_TRUE(proc.wait_until([](std::size_t connections, const auto&) { return connections == 1; }));
  proc.set_jobs({json{{"id", 5}, {"name", "index"}}});
  // Only job.cancel fails, with HTTP 500; the other methods answer normally.
  proc.set_mode(StandinProc::Reply{500, "down"}, "job.cancel");

  // The planted job has no tags, so the kavo_embedder filter matches nothing.
  EXPECT_EQ(run_on(io, client->list_jobs("kavo_embedder")).size(), 0u);  // no job carries the tag
  EXPECT_TRUE(run_on(io, client->job_status(5)));
  EXPECT_FALSE(run_on(io, client->cancel_job(-3)));  // fails: HTTP 500
  run_on(io, logged(*client, "kavo_embedder.search.default", "[started] q", {}));
  // Without a tag the params are an empty object, and the job is listed.
  EXPECT_TRUE(run_on(io, client->list_jobs(std::nullopt)).size() == 1);

  ASSERT_TRUE(proc.wait_for_requests(5));
  std::vector<std::string> bodies;
  for (const auto& r : proc.requests()) bodies.push_back(body_of(r));
  // Ids run from 1 to 5 across all methods, and the failed cancel still used up id 3.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"jsonrpc":"2.0","method":"job.list","params":{"filter":{"tag":"kavo_embedder"}},"id":1})",
                        R"({"jsonrpc":"2.0","method":"job.status","params":{"id":5},"id":2})",
                        R"({"jsonrpc":"2.0","method":"job.cancel","params":{"id":-3},"id":3})",
                        R"({"jsonrpc":"2.0","method":"logs.insert","params":{"src":"kavo_embedder.search.default",)"
                        R"("content":"[started] q","context_name":"core","tags":[]},"id":4})",
                        R"({"jsonrpc":"2.0","method":"job.list","params":{},"id":5})",
                    }));
  const auto first = proc.requests().front();
  // Every request is a POST to /rpc with these headers in this order and a content-length equal to
  // the body size.
  EXPECT_EQ(first.head, "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: " +
                            std::to_string(first.body.size()) + "\r\n\r\n");
  // Six connections: the probe plus one for each of the five calls, with none reused.
  EXPECT_EQ(proc.connections(), 6u);
  // Only the failed cancel produced an event.
  EXPECT_EQ(LogCapture::installed().take(),
            std::vector<std::string>{"WARN kavo_embedder_lib::proc_client Failed to cancel kavo_proc job -3: "
                                     "Transport error: HTTP 500 Internal Server Error from /rpc: down"});
}

TEST_F(Linked, JobsComeBackAsObjectsOfTheirPresentFields) {
  proc.set_jobs({
      json{{"id", 1}, {"name", "only id and name"}, {"tags", {"kavo_embedder"}}},
      json{{"id", 2},
           {"cpu_percent", 3},
           {"is_process", true},
           {"phase", "running"},
           {"tags", {"kavo_embedder"}},
           {"not_a_field", "dropped"}},
      json{{"id", 3}, {"tags", {"other"}}},
  });
  const auto jobs = run_on(io, client->list_jobs("kavo_embedder"));
  ASSERT_EQ(jobs.size(), 2u);
  // Only fields present in the reply appear, not_a_field is dropped, and cpu_percent comes back as
  // a float (3.0).
  EXPECT_EQ(kjson::to_string(jobs[0]), R"({"id":1,"name":"only id and name","tags":["kavo_embedder"]})");
  EXPECT_EQ(kjson::to_string(jobs[1]),
            R"({"cpu_percent":3.0,"id":2,"is_process":true,"phase":"running","tags":["kavo_embedder"]})");

  auto status = run_on(io, client->job_status(2));
  ASSERT_TRUE(status);
  EXPECT_EQ(kjson::to_string(*status),
            R"({"cpu_percent":3.0,"id":2,"is_process":true,"phase":"running","tags":["kavo_embedder"]})");
  EXPECT_TRUE(run_on(io, client->cancel_job(3)));
  EXPECT_FALSE(run_on(io, client->cancel_job(99)));  // ok false is no failure: no event
  EXPECT_EQ(proc.cancelled(), std::vector<std::int64_t>{3});

  // A result object without a job list gives an empty list, not a failure.
  proc.set_mode(StandinProc::Result{R"({"total":4})"}, "job.list");
  EXPECT_TRUE(run_on(io, client->list_jobs("kavo_embedder")).empty());
  // A positional array is accepted as well, and its first element is taken as the job list.
  proc.set_mode(StandinProc::Result{R"([[{"id":9}],1])"}, "job.list");
  const auto positional = run_on(io, client->list_jobs("kavo_embedder"));
  ASSERT_EQ(positional.size(), 1u);
  EXPECT_EQ(kjson::to_string(positional[0]), R"({"id":9})");
  // None of these replies counted as failures, so no warnings were logged.
  EXPECT_TRUE(LogCapture::installed().take().empty());
}

TEST_F(Linked, FailedExchangesGiveEmptyResultsAndTheNextCallTriesAgain) {
  // Each mode breaks the exchange at a different layer: an RPC error, an HTTP error status, an
  // empty body, results of the wrong shape, a body that isn't UTF-8, a closed connection, and no
  // reply at all.
  const StandinProc::Mode failures[] = {
      StandinProc::RpcError{-32000, "Job not found", json{{"id", 7}}},
      StandinProc::Reply{404, "no route"},
      StandinProc::Reply{200, ""},
      StandinProc::Result{"null"},
      StandinProc::Result{R"("text")"},
      StandinProc::Result{"[true, false]"},
      StandinProc::Bytes{"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n\xFF\xFE"},
      StandinProc::Close{},
      StandinProc::Hang{},
  };
  proc.set_jobs({json{{"id", 7}, {"tags", {"t"}}}});
  for (const auto& mode : failures) {
    proc.set_mode(mode);
    EXPECT_TRUE(run_on(io, client->list_jobs("t")).empty());
    EXPECT_EQ(run_on(io, client->job_status(7)), std::nullopt);
    EXPECT_FALSE(run_on(io, client->cancel_job(7)));
    run_on(io, logged(*client, "s", "c", {"t"}));
    EXPECT_EQ(LogCapture::installed().take().size(), 1u);  // the cancel failure alone is a warning

    // Right after each failure, normal mode works again, so no failure leaves the client stuck or
    // unlinked.
    proc.set_mode(StandinProc::Normal{});
    EXPECT_EQ(run_on(io, client->list_jobs("t")).size(), 1u);
    EXPECT_TRUE(run_on(io, client->cancel_job(7)));
  }
  // Every logs.insert met a failure mode, so the manager stored none.
  EXPECT_TRUE(proc.inserted_logs().empty());
  EXPECT_TRUE(client->is_linked());
}

TEST_F(Linked, CancelFailureWarningsShowTheErrorText) {
  struct Case {
    StandinProc::Mode mode;
    std::string warning;
  };
  const std::string prefix = "WARN kavo_embedder_lib::proc_client Failed to cancel kavo_proc job 7: ";
  // RPC errors show their code, message and data; parse failures quote the parser; a null result
  // counts as neither result nor error; bad UTF-8 reuses validate's message; and a timeout names
  // the socket path and the 300 ms deadline.
  const Case cases[] = {
      {StandinProc::RpcError{-32601, "Method not found", json::array({1, 2})},
       prefix + "RPC error -32601: Method not found (data: [1,2])"},
      {StandinProc::Reply{200, ""},
       prefix + "Deserialization error: Failed to parse response: EOF while parsing a value at line 1 column 0"},
      {StandinProc::Result{"{}"}, prefix + "Deserialization error: Failed to deserialize result: missing field `ok`"},
      {StandinProc::Result{"null"}, prefix + "Invalid response: Response contains neither result nor error"},
      {StandinProc::Bytes{"HTTP/1.1 200 OK\r\ncontent-length: 1\r\n\r\n\xFF"},
       prefix + "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {StandinProc::Hang{}, prefix + "Timeout: no reply from " + proc.socket_path() + " within 300 ms"},
  };
  for (const auto& c : cases) {
    proc.set_mode(c.mode);
    EXPECT_FALSE(run_on(io, client->cancel_job(7)));
    EXPECT_EQ(LogCapture::installed().take(), std::vector<std::string>{c.warning});
  }
}

TEST_F(Linked, OneExchangeAtATimeInArrivalOrder) {
  // job.status never gets a reply, so the first exchange holds on until the 300 ms deadline.
  proc.set_mode(StandinProc::Hang{}, "job.status");
  std::vector<std::string> finished;
  std::mutex lock;
  auto record = [&](std::string what) {
    std::lock_guard guard(lock);
    finished.push_back(std::move(what));
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client->job_status(1);
        record("status");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client->list_jobs(std::nullopt);
        record("list");
      },
      asio::detached);
  io.restart();
  // io runs on another thread so that this thread can watch the manager while the first call
  // hangs.
  std::thread runner([&] { io.run(); });
  // While the first exchange hangs, the second has not reached the manager.
  ASSERT_TRUE(proc.wait_for_requests(1));
  // 100 ms is well under the deadline, which leaves time for a second request to show up if
  // exchanges overlapped.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proc.requests().size(), 1u);
  runner.join();
  ASSERT_EQ(proc.requests().size(), 2u);
  EXPECT_EQ(proc.requests()[1].method, "job.list");
  // The timed-out status call finishes before the list call is even sent.
  EXPECT_EQ(finished, (std::vector<std::string>{"status", "list"}));
}

TEST(ProcClientLinked, ManagerThatGoesAwayAndComesBackIsReachedAgain) {
  LogCapture::installed().take();
  TempDir dir;
  const std::string path = dir.path("rpc.sock");
  auto proc = std::make_optional<StandinProc>(path);
  asio::io_context io;
  ProcClient client = run_on(io, ProcClient::connect_at(path));
  ASSERT_TRUE(client.is_linked());
  // Destroying the server makes the next connect fail with no such file.
  proc.reset();
  // The call simply fails and logs a connection error.
  EXPECT_FALSE(run_on(io, client.cancel_job(1)));
  EXPECT_EQ(LogCapture::installed().take(),
            std::vector<std::string>{"WARN kavo_embedder_lib::proc_client Failed to cancel kavo_proc job 1: "
                                     "Connection error: Failed to connect to " +
                                     path + ": No such file or directory"});
  proc.emplace(path);
  proc->set_jobs({json{{"id", 1}}});
  // The client is still linked, and this call connects to the new server.
  EXPECT_TRUE(run_on(io, client.cancel_job(1)));
  ASSERT_EQ(proc->requests().size(), 1u);
  EXPECT_EQ(proc->requests()[0].id, 2);  // the failed call used up id 1
}

class Stalled : public Linked {
 protected:
  ProcClient::Options options() override { return {.deadline = 400ms}; }
};

TEST_F(Stalled, ForwardsBeyondTheCapAreDroppedAndCounted) {
  proc.set_mode(StandinProc::Hang{});
  constexpr int kForwards = 1004;  // one holds the mutex, the cap waits, the rest are dropped
  std::atomic<int> finished{0};
  for (int i = 0; i < kForwards; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          co_await client->log("kavo_embedder.embed.default", "[started] " + std::to_string(i), {});
          ++finished;
        },
        asio::detached);
  }
  // Run until every task has either taken its place or been dropped.
  io.restart();
  // Runs handlers one at a time until 1004 − 1 holder − 1000 waiting = 3 forwards have been
  // dropped; the loop also stops if run_one finds nothing to do.
  while (client->dropped_logs() + 1000 + 1 < static_cast<std::uint64_t>(kForwards) && io.run_one()) {
  }
  // Runs whatever is ready, which lets the dropped tasks complete.
  io.poll();
  EXPECT_EQ(client->dropped_logs(), 3u);
  // Only the dropped forwards have finished; the rest are still waiting.
  EXPECT_EQ(finished.load(), 3);
  // The stall ends once the first forward hangs at the manager; it times out and
  // the waiting forwards then reach the manager in order.
  while (proc.requests().empty()) io.run_for(10ms);
  // Later exchanges get normal replies, while forward 0 still times out after 400 ms.
  proc.set_mode(StandinProc::Normal{});
  io.restart();
  io.run();
  EXPECT_EQ(finished.load(), kForwards);
  const auto logs = proc.inserted_logs();
  ASSERT_EQ(logs.size(), 1000u);
  // Forward 0 timed out, so the stored logs run from 1 to 1000; forwards 1001 to 1003 were the
  // dropped ones.
  EXPECT_EQ(logs.front()["content"], "[started] 1");
  EXPECT_EQ(logs.back()["content"], "[started] 1000");
  EXPECT_EQ(client->dropped_logs(), 3u);
}

TEST(ProcClientDeadline, ManagerThatNeverAnswersFailsEachCallAfterFiveSeconds) {
  LogCapture::installed().take();
  TempDir dir;
  StandinProc proc(dir.path("rpc.sock"));
  ScopedEnv env;
  env.set("KAVO_PROC_SOCKET", proc.socket_path());
  asio::io_context io;
  // connect applies the default options, whose deadline is the five seconds this test measures.
  ProcClient client = run_on(io, ProcClient::connect(Config::from_environment()));
  ASSERT_TRUE(client.is_linked());
  proc.set_mode(StandinProc::Hang{});
  const auto start = std::chrono::steady_clock::now();
  // Starts as true so the false result must come from the call itself.
  bool cancelled = true;
  std::optional<std::chrono::steady_clock::duration> other_work_done;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { cancelled = co_await client.cancel_job(4); }, asio::detached);
  // The waiting exchange blocks no thread: other work on the same single thread goes on.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Fires after 50 ms while the cancel is still waiting.
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
        other_work_done = std::chrono::steady_clock::now() - start;
      },
      asio::detached);
  io.restart();
  io.run();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(cancelled);
  // At least the 5 s deadline, with 8 s as the upper bound.
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 8s);
  ASSERT_TRUE(other_work_done);
  // The timer finished within 1 s, so the waiting exchange did not block the single thread.
  EXPECT_LT(*other_work_done, 1s);
  EXPECT_EQ(LogCapture::installed().take(),
            std::vector<std::string>{"WARN kavo_embedder_lib::proc_client Failed to cancel kavo_proc job 4: Timeout: "
                                     "no reply from " +
                                     proc.socket_path() + " within 5 s"});
  // The mutex was released: the next call goes through.
  proc.set_mode(StandinProc::Normal{});
  proc.set_jobs({json{{"id", 4}}});
  EXPECT_TRUE(run_on(io, client.cancel_job(4)));
}

TEST_F(Linked, AbandonedCallsReleaseTheMutexAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  // job.status hangs while job.cancel answers normally.
  proc.set_mode(StandinProc::Hang{}, "job.status");
  proc.set_jobs({json{{"id", 1}}});
  auto give_up_after = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  const auto start = std::chrono::steady_clock::now();
  bool cancelled_ok = false;
  run_on(io, [&]() -> asio::awaitable<bool> {
    // One call hangs at the manager, a second waits for the mutex; both are abandoned.
    auto outcome = co_await ((client->job_status(1) && client->cancel_job(1)) || give_up_after(50ms));
    // The timer side won, so both the hanging status call and the cancel waiting behind it were
    // abandoned.
    EXPECT_EQ(outcome.index(), 1u);
    // This cancel gets the mutex at once; if the abandoned call still held it, this call would
    // wait for the 300 ms deadline.
    cancelled_ok = co_await client->cancel_job(1);
    co_return true;
  }());
  EXPECT_TRUE(cancelled_ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);  // well before the 300 ms deadline
  // Only the last cancel reached the manager; the abandoned cancel never sent its request.
  EXPECT_EQ(proc.cancelled(), std::vector<std::int64_t>{1});
}

}  // namespace
}  // namespace kavo
