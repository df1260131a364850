// Key-value writes as the process manager sees them: the real server forwards each entry's
// lines, with the key and never the value.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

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

TEST(KvsProcess, ForwardedLinesCarryKeysButNoValue) {
  logger_test::TempDir root;
  standin::DaemonProcess daemon;
  standin::StandinProc proc((root / "proc.sock").string());
  const fs::path home = root / "home";
  fs::create_directories(home);
  ChildProcess server(Spawn{KAVO_EMBEDDER_BIN,
                            {},
                            {{"HOME", home.string()},
                             {"KAVO_EMBEDDERD_URL", daemon.url()},
                             {"KAVO_PROC_SOCKET", proc.socket_path()},
                             {"KAVO_WORKER_THREADS", "2"},
                             {"NO_COLOR", "1"},
                             {"PATH", "/usr/bin:/bin"}},
                            root.path().string(),
                            (root / "server.out").string(),
                            (root / "server.err").string(),
                            std::nullopt});
  const std::string socket = (home / "kavo/var/sockets/kavo_embedder/rpc.sock").string();
  std::unique_ptr<TestConnection> connection;
  eventually(
      [&] {
        try {
          connection = std::make_unique<TestConnection>(socket);
        } catch (const std::exception&) {
          return false;
        }
        return true;
      },
      30s);
  ASSERT_TRUE(connection) << read_file(root / "server.err");
  auto call = [&](const std::string& method, const json& params) {
    const json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    return json::parse(connection->roundtrip(kavo::testing::post("/rpc", request.dump())).body());
  };
  const std::string mark = "MARKED-VALUE-77d1";
  ASSERT_TRUE(call("kvs.set", json{{"namespace", "default"}, {"key", "secret"}, {"value", mark}}).contains("result"));
  ASSERT_TRUE(call("kvs.delete", json{{"namespace", "default"}, {"key", "secret"}}).contains("result"));
  ASSERT_TRUE(call("kvs.clear", json{{"namespace", "default"}}).contains("result"));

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
  EXPECT_TRUE(eventually([&] { return has("Cleared 0 KVS entries"); }, 10s)) << json(contents());
  EXPECT_TRUE(has("Set KVS key 'secret'"));
  EXPECT_TRUE(has("KVS key 'secret' deleted"));
  for (const auto& request : proc.requests()) EXPECT_EQ(request.raw.find(mark), std::string::npos) << request.raw;
  connection.reset();
  server.signal(SIGTERM);
  EXPECT_EQ(server.exit_code(15s).value_or(-1), 0) << read_file(root / "server.err");
  for (const char* file : {"server.out", "server.err"})
    EXPECT_EQ(read_file(root / file).find(mark), std::string::npos) << file;
}

}  // namespace
