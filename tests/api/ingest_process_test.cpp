// index.add, search and embed as a client sees them: the real server over its socket, the
// stand-in daemon with its switches and the stand-in process manager.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "http_test_client.h"
#include "launcher.h"
#include "standin_proc.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavo::testing::ChildProcess;
using kavo::testing::Spawn;
using kavo::testing::TestConnection;
using logger_test::eventually;
using logger_test::read_file;
using nlohmann::json;

std::string rpc_body(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
}

// One server process over a home directory that outlives it, so that a restart finds the
// same data.
class Server {
 public:
  Server(const fs::path& root, const std::string& daemon_url,
         std::vector<std::pair<std::string, std::string>> extra_env = {})
      : root_(root) {
    const fs::path home = root / "home";
    fs::create_directories(home);
    std::map<std::string, std::string> env = {{"HOME", home.string()},
                                              {"KAVO_EMBEDDERD_URL", daemon_url},
                                              {"KAVO_PROC_SOCKET", (root / "no-proc.sock").string()},
                                              {"KAVO_WORKER_THREADS", "2"},
                                              {"NO_COLOR", "1"},
                                              {"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : extra_env) env[k] = v;
    process_ = std::make_unique<ChildProcess>(Spawn{KAVO_EMBEDDER_BIN,
                                                    {},
                                                    env,
                                                    root.string(),
                                                    (root / "server.out").string(),
                                                    (root / "server.err").string(),
                                                    std::nullopt});
    socket_ = (home / "kavo/var/sockets/kavo_embedder/rpc.sock").string();
    eventually(
        [&] {
          if (!process_->running() || process_->wait_exit(0ms)) return true;
          try {
            connection_ = std::make_unique<TestConnection>(socket_);
          } catch (const std::exception&) {
            return false;
          }
          return true;
        },
        30s);
  }

  bool ready() const { return connection_ != nullptr; }
  std::string errors() const { return read_file(root_ / "server.err"); }
  ChildProcess& process() { return *process_; }
  const std::string& socket() const { return socket_; }

  // The reply's result, or its error object, as compact JSON text.
  std::string call(const std::string& method, const std::string& params) {
    return call_on(*connection_, method, params);
  }
  static std::string call_on(TestConnection& connection, const std::string& method, const std::string& params) {
    json reply = json::parse(connection.roundtrip(kavo::testing::post("/rpc", rpc_body(method, params))).body());
    return (reply.contains("result") ? reply["result"] : reply["error"]).dump();
  }

  int stop(int signal) {
    connection_.reset();
    process_->signal(signal);
    return process_->exit_code(15s).value_or(-1);
  }

 private:
  fs::path root_;
  std::unique_ptr<ChildProcess> process_;
  std::string socket_;
  std::unique_ptr<TestConnection> connection_;
};

std::string error_text(int code, const std::string& message) {
  return json{{"code", code}, {"message", message}}.dump();
}

TEST(IngestProcess, DaemonSwitchesReachTheClientAsTheirTexts) {
  struct Step {
    const char* method;
    const char* params;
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
       {{"embed", R"([["t"]])", error_text(-32000, "embedderd is still loading models — please wait and retry")},
        {"index.add", add.c_str(), added}}},
      {{"--rpc-status", "500"},
       {{"embed", R"([["t"]])",
         error_text(
             -32000,
             "embedderd embed failed: HTTP status server error (500 Internal Server Error) for url ({url}/rpc)")}}},
      {{"--error-code", "7", "--error-message", "boom"},
       {{"search", R"(["fox"])", error_text(-32000, "embedderd embed failed: embedderd embed error 7: boom")}}},
      {{"--only-method", "rerank", "--error-code", "7", "--error-message", "boom"},
       {{"index.add", add.c_str(), added},
        {"search", R"(["fox",1])", error_text(-32000, "embedderd rerank failed: embedderd rerank error 7: boom")},
        {"search", R"(["fox",1,"default",false])", ""}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.switches[0]);
    logger_test::TempDir root;
    standin::DaemonProcess daemon(tc.switches);
    Server server(root.path(), daemon.url());
    ASSERT_TRUE(server.ready()) << server.errors();
    for (const auto& step : tc.steps) {
      std::string reply = server.call(step.method, step.params);
      if (step.expected.empty()) {
        EXPECT_EQ(json::parse(reply)["hits"][0]["id"], "a") << reply;
        continue;
      }
      std::string expected = step.expected;
      if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, daemon.url());
      EXPECT_EQ(reply, expected) << step.method << " " << step.params;
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
}

TEST(IngestProcess, ReadsAnswerWhileAnAddWaitsForTheDaemon) {
  logger_test::TempDir root;
  standin::DaemonProcess daemon({"--only-method", "embed", "--delay-ms", "3000"});
  Server server(root.path(), daemon.url(), {{"KAVO_WORKER_THREADS", "1"}});
  ASSERT_TRUE(server.ready()) << server.errors();
  // Caches the query's embedding.
  ASSERT_EQ(server.call("index.add", R"([[{"id":"a","text":"red fox"}]])"),
            R"({"added":1,"namespace":"default","quality":1,"total":1})");

  TestConnection adding(server.socket());
  adding.send(kavo::testing::post("/rpc", rpc_body("index.add", R"([[{"id":"b","text":"a new text"}]])")));
  std::chrono::steady_clock::time_point add_done;
  std::string add_reply;
  std::thread reader([&] {
    add_reply = adding.read().body();
    add_done = std::chrono::steady_clock::now();
  });
  TestConnection reading(server.socket());
  EXPECT_EQ(Server::call_on(reading, "index.count", "[]"), R"({"count":1,"namespace":"default","quality":1})");
  json found = json::parse(Server::call_on(reading, "search", R"(["red fox",1,"default",false])"));
  const auto reads_done = std::chrono::steady_clock::now();
  reader.join();
  EXPECT_EQ(found["hits"][0]["id"], "a") << found;
  EXPECT_LT(reads_done, add_done);
  EXPECT_EQ(json::parse(add_reply)["result"]["total"], 2) << add_reply;
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(IngestProcess, AddsForwardTheirLogEntriesToTheProcessManager) {
  logger_test::TempDir root;
  standin::DaemonProcess daemon;
  standin::StandinProc proc((root / "proc.sock").string());
  Server server(root.path(), daemon.url(), {{"KAVO_PROC_SOCKET", proc.socket_path()}});
  ASSERT_TRUE(server.ready()) << server.errors();
  ASSERT_EQ(server.call("index.add", R"([[{"id":"k","text":"kept text","metadata":{"book":"x"}},["j","other text"]]])"),
            R"({"added":2,"namespace":"default","quality":1,"total":2})");
  auto forwarded = [&] {
    std::vector<std::string> lines;
    for (const auto& log : proc.inserted_logs()) {
      if (log["src"] == "kavo_embedder.index.default") lines.push_back(log["content"]);
    }
    return lines;
  };
  const std::vector<std::string> expected = {"[started] Add 2 docs", "[completed] Added 2 docs (total: 2)"};
  EXPECT_TRUE(eventually([&] { return forwarded().size() >= 2; })) << json(forwarded());
  EXPECT_EQ(forwarded(), expected);
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.errors();
}

}  // namespace
