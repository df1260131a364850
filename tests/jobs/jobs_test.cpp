// jobs.list, jobs.status and jobs.cancel through the dispatcher, standalone and linked
// to the stand-in process manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "async_test.h"
#include "server/dispatcher.h"
#include "standin_proc.h"
#include "state.h"
#include "test_state.h"

namespace kavo {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using standin::StandinProc;
using namespace std::chrono_literals;

// -32602 is the JSON-RPC invalid-params code. jobs.status and jobs.cancel both give this error
// when no key can be found in the params.
constexpr const char* kMissingKey = R"({"code":-32602,"message":"Missing job key or ID"})";
constexpr const char* kNotAnArrayOrObject = R"({"code":-32602,"message":"params must be an array or object"})";
// This is the cancel result for any key that does not name a running in-process entry and is not
// an integer key.
constexpr const char* kNotRunning = R"({"cancelled":false,"message":"Job not found or not running"})";

// The arguments come in a different order from JobProgress's fields: job_id is last here and
// optional, and it is first in the struct.
JobProgress job(std::string status, std::string message, float progress, std::optional<std::int64_t> job_id = {}) {
  return JobProgress{job_id, std::move(status), std::move(message), progress};
}

class JobMethods : public ::testing::Test {
 protected:
  std::shared_ptr<AppState> standalone() {
    return kavo::testing::make_test_state(ProcClient::standalone(), io_.get_executor());
  }

  // A state linked to a fresh stand-in process manager, reachable as proc().
  std::shared_ptr<AppState> linked(ProcClient::Options options = {}) {
    proc_ = std::make_unique<StandinProc>(dir_.path("proc.sock"));
    // The connect coroutine is run to completion on io_ before the state is built, so the returned
    // state is already linked.
    auto client = kavo::testing::run_on(io_, ProcClient::connect_at(proc_->socket_path(), options));
    EXPECT_TRUE(client.is_linked());
    return kavo::testing::make_test_state(std::move(client), io_.get_executor());
  }

  StandinProc& proc() { return *proc_; }

  static void put(AppState& state, const std::string& key, JobProgress progress) {
    // Writes take the table's lock exclusively, the same lock the methods under test use.
    std::unique_lock lock(state.jobs()->lock);
    state.jobs()->jobs[key] = std::move(progress);
  }

  static JobProgress entry(AppState& state, const std::string& key) {
    std::shared_lock lock(state.jobs()->lock);
    // The entry is returned by value, so the shared lock is released before the caller inspects
    // it.
    return state.jobs()->jobs.at(key);
  }

  // The whole reply to one request; params is JSON text, "" for a request without params.
  std::string call(const std::shared_ptr<AppState>& state, const std::string& method, const std::string& params) {
    // The request id is always 1, which is why every expected reply carries "id":1. An empty
    // params string becomes JSON null, so "" and "null" give the same error.
    rpc::JsonRpcRequest request{"2.0", 1, method, params.empty() ? json() : json::parse(params)};
    auto reply = kavo::testing::run_on(io_, server::dispatch(api::MethodTable::builtin(), state, {}, std::move(request)));
    return reply.to_json();
  }
  // The result member of a successful reply, or the error member, as compact JSON text.
  std::string outcome(const std::shared_ptr<AppState>& state, const std::string& method, const std::string& params) {
    json reply = json::parse(call(state, method, params));
    // The reply holds either result or error, so this returns whichever member is present.
    return (reply.contains("result") ? reply["result"] : reply["error"]).dump();
  }

  // Tests take the count for one method before and after a call, which isolates the requests that
  // call sent.
  std::vector<StandinProc::Request> requests_for(const std::string& method) const {
    std::vector<StandinProc::Request> out;
    for (auto& request : proc_->requests()) {
      if (request.method == method) out.push_back(std::move(request));
    }
    return out;
  }

  asio::io_context io_;
  kavo_test::TempDir dir_;
  std::unique_ptr<StandinProc> proc_;
};

// Standalone, proc_jobs is always an empty array. A float progress is widened, so 33.3f prints as
// 33.29999923706055. NaN and infinity both become null, and a missing job_id is null.
TEST_F(JobMethods, ListShowsEveryInProcessEntryAndNothingElseStandalone) {
  auto state = standalone();
  EXPECT_EQ(call(state, "jobs.list", ""), R"({"jsonrpc":"2.0","id":1,"result":{"in_process":[],"proc_jobs":[]}})");

  put(*state, "corpus.download", job("running", "Downloading", 33.3f));
  put(*state, "corpus.load.docs", job("completed", "Loaded 10 pairs", 100.0f, 7));
  put(*state, "corpus.load.nan", job("failed", "bad", std::numeric_limits<float>::quiet_NaN(), -3));
  put(*state, "corpus.load.inf", job("failed", "worse", std::numeric_limits<float>::infinity()));

  // Params are ignored whatever they hold; the items may come in any order.
  for (const char* params : {"", "[1,2]", R"({"key":"corpus.download"})", "5"}) {
    SCOPED_TRACE(params);
    json result = json::parse(outcome(state, "jobs.list", params));
    // The result has exactly two members, in_process and proc_jobs, whatever params were sent.
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result["proc_jobs"], json::array());
    std::set<std::string> items;
    // Items are compared as a set of JSON texts because the in-process entries come out in no
    // fixed order.
    for (const auto& item : result["in_process"]) items.insert(item.dump());
    const std::set<std::string> expected = {
        R"({"job_id":null,"key":"corpus.download","message":"Downloading","progress_pct":33.29999923706055,"source":"in_process","status":"running"})",
        R"({"job_id":7,"key":"corpus.load.docs","message":"Loaded 10 pairs","progress_pct":100.0,"source":"in_process","status":"completed"})",
        R"({"job_id":-3,"key":"corpus.load.nan","message":"bad","progress_pct":null,"source":"in_process","status":"failed"})",
        R"({"job_id":null,"key":"corpus.load.inf","message":"worse","progress_pct":null,"source":"in_process","status":"failed"})",
    };
    EXPECT_EQ(items, expected);
  }
  // The reply's own writer keeps the widened float and writes 100.0 with its fraction.
  EXPECT_NE(call(state, "jobs.list", "").find(R"("progress_pct":33.29999923706055)"), std::string::npos);
  EXPECT_NE(call(state, "jobs.list", "").find(R"("progress_pct":100.0,)"), std::string::npos);
}

// Only the jobs tagged kavo_embedder come back (5 and 2, not 6), in the order the process manager
// listed them. The request sent asks for that single tag. Members print in sorted key order, and
// cpu_percent 3 shows as 3.0.
TEST_F(JobMethods, ListAsksTheProcessManagerForTheServiceTagOnly) {
  auto state = linked();
  put(*state, "corpus.download", job("running", "Downloading", 20.0f));
  proc().set_jobs({
      json{{"id", 5}, {"name", "import"}, {"tags", {"kavo_embedder", "corpus"}}},
      json{{"id", 6}, {"name", "other"}, {"tags", {"somebody_else"}}},
      json{{"id", 2}, {"cpu_percent", 3}, {"tags", {"kavo_embedder"}}, {"phase", "running"}},
  });
  EXPECT_EQ(
      outcome(state, "jobs.list", ""),
      R"({"in_process":[{"job_id":null,"key":"corpus.download","message":"Downloading","progress_pct":20.0,)"
      R"("source":"in_process","status":"running"}],"proc_jobs":[{"id":5,"name":"import","tags":["kavo_embedder",)"
      R"("corpus"]},{"cpu_percent":3.0,"id":2,"phase":"running","tags":["kavo_embedder"]}]})");
  auto sent = requests_for("job.list");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, json::parse(R"({"filter":{"tag":"kavo_embedder"}})"));

  // A failing process manager is an empty list, never an error.
  proc().set_mode(StandinProc::RpcError{-32000, "down", {}}, "job.list");
  EXPECT_EQ(outcome(state, "jobs.list", ""),
            R"({"in_process":[{"job_id":null,"key":"corpus.download","message":"Downloading","progress_pct":20.0,)"
            R"("source":"in_process","status":"running"}],"proc_jobs":[]})");
}

// The errors of the key parameter, shared by jobs.status and jobs.cancel.
TEST_F(JobMethods, KeyParameterErrors) {
  auto state = standalone();
  struct Case {
    const char* params;
    const char* error;
  };
  const Case cases[] = {
      {"", kMissingKey},          {"null", kMissingKey},           {"[]", kMissingKey},
      {"5", kNotAnArrayOrObject}, {R"("x")", kNotAnArrayOrObject}, {"true", kNotAnArrayOrObject},
  };
  for (const char* method : {"jobs.status", "jobs.cancel"}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(method) + " " + tc.params);
      EXPECT_EQ(call(state, method, tc.params), std::string(R"({"jsonrpc":"2.0","id":1,"error":)") + tc.error + "}");
    }
  }
}

// A string key must match an entry's text exactly, with case and every character counting. In an
// object only "key" is read, and in an array only the first element. The not_found message embeds
// the key as JSON text: a string keeps its quotes and escapes, 4.2e1 prints as 42.0, and object
// members come out sorted.
TEST_F(JobMethods, StatusOfInProcessAndUnknownKeys) {
  auto state = standalone();
  put(*state, "corpus.download", job("running", "Importing", 33.3f, 9));
  // Entry "42" is reachable only through the string "42". The integer 42 never reads the job table
  // (see the [42] case and the call below).
  put(*state, "42", job("running", "numbered", 1.0f));
  const std::string item =
      R"({"job_id":9,"key":"corpus.download","message":"Importing","progress_pct":33.29999923706055,)"
      R"("source":"in_process","status":"running"})";
  auto not_found = [](const std::string& key) {
    return json{{"message", "No job found for key: " + key}, {"status", "not_found"}}.dump();
  };
  struct Case {
    const char* params;
    std::string result;
  };
  const Case cases[] = {
      {R"(["corpus.download"])", item},
      {R"({"key":"corpus.download"})", item},
      {R"({"key":"corpus.download","id":3})", item},
      {R"(["corpus.download","extra"])", item},
      {R"(["corpus.downloa"])", not_found(R"("corpus.downloa")")},  // exact text only
      {R"(["Corpus.download"])", not_found(R"("Corpus.download")")},
      {R"(["a\"b\n"])", not_found(R"("a\"b\n")")},
      {R"({"id":7})", not_found("null")},  // only "key" is read
      {"{}", not_found("null")},
      {"[null]", not_found("null")},
      {"[42]", not_found("42")},  // an integer key never reads the job table; standalone, no record
      {"[42.0]", not_found("42.0")},
      {"[4.2e1]", not_found("42.0")},
      {"[-1]", not_found("-1")},
      {"[9223372036854775808]", not_found("9223372036854775808")},
      {"[true]", not_found("true")},
      {R"([["corpus.download"]])", not_found(R"(["corpus.download"])")},
      {R"([{"b":1,"a":2}])", not_found(R"({"a":2,"b":1})")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.params);
    EXPECT_EQ(outcome(state, "jobs.status", tc.params), tc.result);
  }
  EXPECT_EQ(call(state, "jobs.status", R"(["42"])"),
            R"({"jsonrpc":"2.0","id":1,"result":{"job_id":null,"key":"42","message":"numbered","progress_pct":1.0,)"
            R"("source":"in_process","status":"running"}})");
}

// An integer key within 64 bits is sent as job.status with that id, down to the int64 minimum. An
// unknown id (8) or the int64 maximum the manager lacks gives not_found. A text key, a float and
// 2^63 are never sent at all.
TEST_F(JobMethods, StatusOfProcessManagerJobs) {
  auto state = linked();
  // The text key "7" exists in the table, but the integer 7 still goes only to the process
  // manager.
  put(*state, "7", job("running", "text key", 0.0f));
  proc().set_jobs({
      json{{"id", 42}, {"name", "import"}, {"phase", "running"}, {"pid", 1234}, {"is_process", true}},
      json{{"id", std::numeric_limits<std::int64_t>::min()}, {"name", "lowest"}},
  });
  struct Case {
    const char* params;
    const char* result;
    std::optional<json> asked;  // the id sent in "job.status", if one is sent
  };
  const Case cases[] = {
      {"[42]",
       R"({"job_id":42,"source":"kavo_proc","status":{"id":42,"is_process":true,"name":"import","phase":"running","pid":1234}})",
       json(42)},
      {R"({"key":42})",
       R"({"job_id":42,"source":"kavo_proc","status":{"id":42,"is_process":true,"name":"import","phase":"running","pid":1234}})",
       json(42)},
      {"[-9223372036854775808]",
       R"({"job_id":-9223372036854775808,"source":"kavo_proc","status":{"id":-9223372036854775808,"name":"lowest"}})",
       json(std::numeric_limits<std::int64_t>::min())},
      // The process manager knows no job 8: not_found, not an error.
      {"[8]", R"({"message":"No job found for key: 8","status":"not_found"})", json(8)},
      // Neither a text key nor a number beyond 64 bits reaches the process manager.
      {R"(["42"])", R"({"message":"No job found for key: \"42\"","status":"not_found"})", std::nullopt},
      {"[42.0]", R"({"message":"No job found for key: 42.0","status":"not_found"})", std::nullopt},
      {"[9223372036854775807]", R"({"message":"No job found for key: 9223372036854775807","status":"not_found"})",
       json(std::numeric_limits<std::int64_t>::max())},
      {"[9223372036854775808]", R"({"message":"No job found for key: 9223372036854775808","status":"not_found"})",
       std::nullopt},
      // An integer key never reads the job table, even when a text key spells it.
      {"[7]", R"({"message":"No job found for key: 7","status":"not_found"})", json(7)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.params);
    const auto before = requests_for("job.status").size();
    EXPECT_EQ(outcome(state, "jobs.status", tc.params), tc.result);
    auto sent = requests_for("job.status");
    if (tc.asked) {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().params, json({{"id", *tc.asked}}));
    } else {
      EXPECT_EQ(sent.size(), before);
    }
  }

  // A failing exchange is not_found as well.
  proc().set_mode(StandinProc::Close{}, "job.status");
  EXPECT_EQ(outcome(state, "jobs.status", "[42]"), R"({"message":"No job found for key: 42","status":"not_found"})");
}

// Only an entry whose status is exactly "running" is cancelled, so "Running" and "running " are
// left alone. Cancelling sets the status to cancelled and the message to "Cancelled by user", and
// keeps the progress and the job_id.
TEST_F(JobMethods, CancelOnlyChangesARunningEntry) {
  auto state = standalone();
  put(*state, "corpus.load.docs", job("running", "Loaded 40 of 100", 40.0f));
  for (const char* status : {"completed", "failed", "cancelled", "Running", "running "}) {
    put(*state, std::string("corpus.load.") + status, job(status, "as it was", 50.0f, 3));
  }

  EXPECT_EQ(call(state, "jobs.cancel", R"({"key":"corpus.load.docs"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"cancelled":true,"key":"corpus.load.docs"}})");
  JobProgress after = entry(*state, "corpus.load.docs");
  EXPECT_EQ(after.status, "cancelled");
  EXPECT_EQ(after.message, "Cancelled by user");
  EXPECT_EQ(after.progress_pct, 40.0f);
  EXPECT_EQ(after.job_id, std::nullopt);
  // A second cancel finds it no longer running.
  EXPECT_EQ(outcome(state, "jobs.cancel", R"(["corpus.load.docs"])"), kNotRunning);

  for (const char* status : {"completed", "failed", "cancelled", "Running", "running "}) {
    const std::string key = std::string("corpus.load.") + status;
    SCOPED_TRACE(key);
    EXPECT_EQ(outcome(state, "jobs.cancel", json::array({key}).dump()), kNotRunning);
    JobProgress unchanged = entry(*state, key);
    EXPECT_EQ(unchanged.status, status);
    EXPECT_EQ(unchanged.message, "as it was");
  }

  struct Case {
    const char* params;
    const char* result;
  };
  // Any key that is neither a table string nor an integer gets the not-running result. An integer
  // key is reported back as job_id with cancelled false, because a standalone state has no process
  // manager to ask.
  const Case cases[] = {
      {R"(["nothing"])", kNotRunning},
      {R"(["corpus.load.doc"])", kNotRunning},
      {R"({"id":42})", kNotRunning},  // only "key" is read
      {"[null]", kNotRunning},
      {"[42.0]", kNotRunning},
      {"[9223372036854775808]", kNotRunning},
      {"[false]", kNotRunning},
      {R"([{"key":"corpus.load.docs"}])", kNotRunning},
      // An integer key goes to the process manager; standalone the answer is false.
      {"[42]", R"({"cancelled":false,"job_id":42})"},
      {R"({"key":-5})", R"({"cancelled":false,"job_id":-5})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.params);
    EXPECT_EQ(outcome(state, "jobs.cancel", tc.params), tc.result);
  }
}

// An integer key is sent as job.cancel with that id. A running entry is cancelled and reports
// true, and its job_id, when it has one, is also sent to the process manager. An entry without a
// job_id sends nothing.
TEST_F(JobMethods, CancelReachesTheProcessManager) {
  auto state = linked();
  proc().set_jobs({json{{"id", 42}}, json{{"id", 77}}});
  put(*state, "corpus.load.linked", job("running", "Loading", 10.0f, 77));
  put(*state, "corpus.load.unlinked", job("running", "Loading", 10.0f));
  put(*state, "corpus.load.gone", job("running", "Loading", 10.0f, 99));

  struct Case {
    const char* params;
    const char* result;
    std::optional<std::int64_t> asked;  // the id sent in "job.cancel", if one is sent
  };
  const Case cases[] = {
      {"[42]", R"({"cancelled":true,"job_id":42})", 42},
      {"[43]", R"({"cancelled":false,"job_id":43})", 43},  // ok false
      {R"(["corpus.load.linked"])", R"({"cancelled":true,"key":"corpus.load.linked"})", 77},
      {R"(["corpus.load.unlinked"])", R"({"cancelled":true,"key":"corpus.load.unlinked"})", std::nullopt},
      // The entry is cancelled whatever the process manager answers about its job.
      {R"(["corpus.load.gone"])", R"({"cancelled":true,"key":"corpus.load.gone"})", 99},
      // Not running any more: the process manager is not asked again.
      {R"(["corpus.load.linked"])", kNotRunning, std::nullopt},
      {R"(["42"])", kNotRunning, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.params);
    const auto before = requests_for("job.cancel").size();
    EXPECT_EQ(outcome(state, "jobs.cancel", tc.params), tc.result);
    auto sent = requests_for("job.cancel");
    if (tc.asked) {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().params, json({{"id", *tc.asked}}));
    } else {
      EXPECT_EQ(sent.size(), before);
    }
  }
  EXPECT_EQ(proc().cancelled(), (std::vector<std::int64_t>{42, 77}));

  // An error reply: false for an integer key, still true for a running entry.
  proc().set_mode(StandinProc::RpcError{-32000, "cancel refused", {}}, "job.cancel");
  put(*state, "corpus.download", job("running", "Downloading", 5.0f, 42));
  // With the error reply an integer key reports false, while a running entry is still cancelled
  // and keeps its job_id 42.
  EXPECT_EQ(outcome(state, "jobs.cancel", "[42]"), R"({"cancelled":false,"job_id":42})");
  EXPECT_EQ(outcome(state, "jobs.cancel", R"(["corpus.download"])"), R"({"cancelled":true,"key":"corpus.download"})");
  EXPECT_EQ(entry(*state, "corpus.download").status, "cancelled");
  EXPECT_EQ(entry(*state, "corpus.download").job_id, 42);
}

// While a process-manager exchange is under way the job table stays free: other tasks
// can read and write it, and the entry already shows what jobs.cancel changed.
TEST_F(JobMethods, TheJobTableIsFreeWhileTheProcessManagerIsAwaited) {
  // The one-second deadline bounds each hung exchange, so runner.join returns and the reply future
  // becomes ready.
  auto state = linked({.deadline = 1s});
  proc().set_jobs({json{{"id", 77}}});
  // With no method named, Hang applies to every request, so each of the three cases stalls in its
  // process-manager call.
  proc().set_mode(StandinProc::Hang{});
  put(*state, "corpus.load.linked", job("running", "Loading", 10.0f, 77));

  struct Case {
    const char* method;
    const char* params;
    const char* proc_method;
    const char* result;
  };
  const Case cases[] = {
      {"jobs.cancel", R"(["corpus.load.linked"])", "job.cancel", R"({"cancelled":true,"key":"corpus.load.linked"})"},
      {"jobs.list", "", "job.list",
       R"({"in_process":[{"job_id":77,"key":"corpus.load.linked","message":"Cancelled by user","progress_pct":10.0,)"
       R"("source":"in_process","status":"cancelled"}],"proc_jobs":[]})"},
      {"jobs.status", "[77]", "job.status", R"({"message":"No job found for key: 77","status":"not_found"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    const auto before = requests_for(tc.proc_method).size();
    rpc::JsonRpcRequest request{"2.0", 1, tc.method, *tc.params ? json::parse(tc.params) : json()};
    // The dispatch is spawned with a future instead of run_on, so the test thread stays free to
    // probe the lock while io_ runs on runner.
    auto reply = asio::co_spawn(io_, server::dispatch(api::MethodTable::builtin(), state, {}, std::move(request)),
                                asio::use_future);
    // The earlier run_on calls leave io_ stopped after its work runs out, and run returns at once
    // until the context is restarted.
    io_.restart();
    std::thread runner([this] { io_.run(); });
    const bool asked = proc().wait_until([&](std::size_t, const std::vector<StandinProc::Request>& requests) {
      const auto count = std::ranges::count(requests, std::string(tc.proc_method), &StandinProc::Request::method);
      return static_cast<std::size_t>(count) > before;
    });
    EXPECT_TRUE(asked);
    {
      // try_to_lock fails instead of blocking, so a table lock held across the await shows up as a
      // failed expectation rather than a deadlock.
      std::unique_lock lock(state->jobs()->lock, std::try_to_lock);
      EXPECT_TRUE(lock.owns_lock()) << "job table locked across the exchange";
      if (lock.owns_lock()) {
        // The status is already cancelled while job.cancel is still unanswered, so jobs.cancel
        // updates the entry before it waits on the process manager.
        EXPECT_EQ(state->jobs()->jobs.at("corpus.load.linked").status, "cancelled");
      }
    }
    runner.join();  // the exchange ends at its deadline
    // After the deadline the answers match the failure cases seen earlier: cancel is still true,
    // proc_jobs is empty, and status is not_found.
    json outcome = json::parse(reply.get().to_json());
    EXPECT_EQ(outcome["result"].dump(), tc.result);
  }
}

}  // namespace
}  // namespace kavo
