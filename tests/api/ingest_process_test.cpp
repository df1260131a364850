// index.add, search and embed as a client sees them: the real server over its socket, the
// stand-in daemon with its switches and the stand-in process manager.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "eventually.h"
#include "json_rpc.h"
#include "kavo_server.h"
#include "launcher.h"
#include "standin_proc.h"
#include "test_files.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The reply's result, or its error object, as compact JSON text; `params` is JSON text.
std::string call(TestConnection& connection, const std::string& method, const std::string& params) {
  // Keys in nlohmann's dump come out in sorted order, so the expected texts in these tests list
  // members alphabetically, e.g. added, namespace, quality, total.
  return result_or_error(rpc_reply(connection, method, json::parse(params))).dump();
}

// One server process over a home directory under `root`, with the stand-in daemon at
// `daemon_url` and no process manager unless `extra_env` names one.
KavoServer start_server(const TempDir& root, const std::string& daemon_url,
                        const std::map<std::string, std::string>& extra_env = {}) {
  auto env = server_env((root / "home").string(), daemon_url, (root / "no-proc.sock").string());
  // Entries of `extra_env` replace the base ones, so a KAVO_PROC_SOCKET given here overrides the
  // path to the absent no-proc.sock.
  for (const auto& [k, v] : extra_env) env[k] = v;
  return KavoServer(env, root.path());
}

TEST(IngestProcess, DaemonSwitchesReachTheClientAsTheirTexts) {
  struct Step {
    const char* method;
    const char* params;
    // An empty text means the step must succeed, and it is checked by its first hit's id instead
    // of by exact text.
    std::string expected;  // the result or error object; "{url}" stands for the daemon's base URL
  };
  struct Case {
    std::vector<std::string> switches;
    std::vector<Step> steps;
  };
  const std::string add = R"([[{"id":"a","text":"red fox"}]])";
  const std::string added = R"({"added":1,"namespace":"default","quality":1,"total":1})";
  const std::vector<Case> cases = {
      {{"--loading-posts", "1"},
       {{"embed", R"([["t"]])", rpc_error_text(-32000, "embedderd is still loading models — please wait and retry")},
        {"index.add", add.c_str(), added}}},
      {{"--rpc-status", "500"},
       {{"embed", R"([["t"]])",
         rpc_error_text(
             -32000,
             "embedderd embed failed: HTTP status server error (500 Internal Server Error) for url ({url}/rpc)")}}},
      {{"--error-code", "7", "--error-message", "boom"},
       {{"search", R"(["fox"])", rpc_error_text(-32000, "embedderd embed failed: embedderd embed error 7: boom")}}},
      {{"--only-method", "rerank", "--error-code", "7", "--error-message", "boom"},
       {{"index.add", add.c_str(), added},
        {"search", R"(["fox",1])", rpc_error_text(-32000, "embedderd rerank failed: embedderd rerank error 7: boom")},
        {"search", R"(["fox",1,"default",false])", ""}}},
  };
  for (const auto& tc : cases) {
    // The first switch names the case in any failure message.
    SCOPED_TRACE(tc.switches[0]);
    TempDir root;
    standin::DaemonProcess daemon(tc.switches);
    KavoServer server = start_server(root, daemon.url());
    auto connection = server.connect_when_ready();
    ASSERT_TRUE(connection) << server.stderr_text();
    for (const auto& step : tc.steps) {
      std::string reply = call(*connection, step.method, step.params);
      if (step.expected.empty()) {
        EXPECT_EQ(json::parse(reply)["hits"][0]["id"], "a") << reply;
        continue;
      }
      std::string expected = step.expected;
      // Only the first "{url}" is replaced; 5 is the length of that placeholder.
      if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, daemon.url());
      EXPECT_EQ(reply, expected) << step.method << " " << step.params;
    }
    connection.reset();
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
}

// With a single worker thread and the daemon holding each embed for 3000 ms, a read that queued
// behind the pending add would finish only after it.
TEST(IngestProcess, ReadsAnswerWhileAnAddWaitsForTheDaemon) {
  TempDir root;
  standin::DaemonProcess daemon({"--only-method", "embed", "--delay-ms", "3000"});
  KavoServer server = start_server(root, daemon.url(), {{"KAVO_WORKER_THREADS", "1"}});
  auto connection = server.connect_when_ready();
  ASSERT_TRUE(connection) << server.stderr_text();
  // Caches the query's embedding.
  ASSERT_EQ(call(*connection, "index.add", R"([[{"id":"a","text":"red fox"}]])"),
            R"({"added":1,"namespace":"default","quality":1,"total":1})");

  // The add goes out on its own connection and its reply is read on another thread, so the reads
  // below run while that add waits for the daemon.
  TestConnection adding(server.socket_path());
  adding.send(post("/rpc", rpc_request("index.add", json::parse(R"([[{"id":"b","text":"a new text"}]])"))));
  std::chrono::steady_clock::time_point add_done;
  std::string add_reply;
  std::thread reader([&] {
    add_reply = adding.read().body();
    add_done = std::chrono::steady_clock::now();
  });
  TestConnection reading(server.socket_path());
  // The count is still 1 because the second add has not completed.
  EXPECT_EQ(call(reading, "index.count", "[]"), R"({"count":1,"namespace":"default","quality":1})");
  // The query repeats the first document's text, whose embedding is already cached, and rerank is
  // false, so this search needs nothing from the slow daemon.
  json found = json::parse(call(reading, "search", R"(["red fox",1,"default",false])"));
  const auto reads_done = std::chrono::steady_clock::now();
  reader.join();
  EXPECT_EQ(found["hits"][0]["id"], "a") << found;
  // The reads finishing before the add's reply shows they were not queued behind it.
  EXPECT_LT(reads_done, add_done);
  // A total of 2 shows the delayed add did complete.
  EXPECT_EQ(json::parse(add_reply)["result"]["total"], 2) << add_reply;
  connection.reset();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(IngestProcess, AddsForwardTheirLogEntriesToTheProcessManager) {
  TempDir root;
  standin::DaemonProcess daemon;
  standin::StandinProc proc((root / "proc.sock").string());
  KavoServer server = start_server(root, daemon.url(), {{"KAVO_PROC_SOCKET", proc.socket_path()}});
  auto connection = server.connect_when_ready();
  ASSERT_TRUE(connection) << server.stderr_text();
  // The second document uses the [id, text] pair form, so both input shapes are forwarded alike.
  ASSERT_EQ(call(*connection, "index.add", R"([[{"id":"k","text":"kept text","metadata":{"book":"x"}},["j","other text"]]])"),
            R"({"added":2,"namespace":"default","quality":1,"total":2})");
  auto forwarded = [&] {
    std::vector<std::string> lines;
    for (const auto& log : proc.inserted_logs()) {
      // Only entries from the default namespace's index source are kept, which drops any other
      // logs the server sends to the process manager.
      if (log["src"] == "kavo_embedder.index.default") lines.push_back(log["content"]);
    }
    return lines;
  };
  const std::vector<std::string> expected = {"[started] Add 2 docs", "[completed] Added 2 docs (total: 2)"};
  // Forwarding happens after the add replies, so this polls until both lines are there; the exact
  // comparison next also fails on any extra line.
  EXPECT_TRUE(eventually([&] { return forwarded().size() >= 2; })) << json(forwarded());
  EXPECT_EQ(forwarded(), expected);
  connection.reset();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderr_text();
}

}  // namespace
}  // namespace kavo::testing
