// Key-value writes as the process manager sees them: the real server forwards each entry's
// lines, with the key and never the value.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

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

TEST(KvsProcess, ForwardedLinesCarryKeysButNoValue) {
  TempDir root;
  standin::DaemonProcess daemon;
  standin::StandinProc proc((root / "proc.sock").string());
  const std::string home = (root / "home").string();
  KavoServer server(server_env(home, daemon.url(), proc.socket_path()), root.path());
  auto connection = server.connect_when_ready();
  ASSERT_TRUE(connection) << server.stderr_text();
  auto call = [&](const std::string& method, const json& params) { return rpc_reply(*connection, method, params); };
  const std::string mark = "MARKED-VALUE-77d1";
  ASSERT_TRUE(call("kvs.set", json{{"namespace", "default"}, {"key", "secret"}, {"value", mark}}).contains("result"));
  ASSERT_TRUE(call("kvs.delete", json{{"namespace", "default"}, {"key", "secret"}}).contains("result"));
  ASSERT_TRUE(call("kvs.clear", json{{"namespace", "default"}}).contains("result"));

  // The content field of each log entry the process manager has stored so far.
  auto contents = [&] {
    std::vector<std::string> lines;
    for (const auto& log : proc.inserted_logs()) lines.push_back(log.value("content", std::string()));
    return lines;
  };
  auto has = [&](const std::string& text) {
    for (const auto& line : contents()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // Forwarding is asynchronous, so the test waits up to ten seconds for the clear's line, which is
  // the last call's entry. The earlier lines are then checked without waiting. The clear reports 0
  // because the delete already removed the only key.
  EXPECT_TRUE(eventually([&] { return has("Cleared 0 KVS entries"); }, 10s)) << json(contents());
  EXPECT_TRUE(has("Set KVS key 'secret'"));
  EXPECT_TRUE(has("KVS key 'secret' deleted"));
  // Neither the raw requests to the manager nor the server's own output may carry the value.
  for (const auto& request : proc.requests()) EXPECT_EQ(request.raw.find(mark), std::string::npos) << request.raw;
  connection.reset();
  // A SIGTERM stop must exit with status 0.
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderr_text();
  EXPECT_EQ(server.stdout_text().find(mark), std::string::npos) << "server.out";
  EXPECT_EQ(server.stderr_text().find(mark), std::string::npos) << "server.err";
}

}  // namespace
}  // namespace kavo::testing
