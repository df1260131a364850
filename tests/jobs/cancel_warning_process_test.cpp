// The real server, linked to a stand-in process manager that refuses job.cancel: jobs.cancel
// answers "cancelled": false, and the refusal is a warn line in the server's own log file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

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
using standin::StandinProc;

// Connects once the server listens on its socket; nothing when it ends or never listens.
std::unique_ptr<TestConnection> connect_when_ready(ChildProcess& server, const std::string& path) {
  std::unique_ptr<TestConnection> connection;
  eventually(
      [&] {
        if (!server.running() || server.wait_exit(0ms)) return true;
        try {
          connection = std::make_unique<TestConnection>(path);
        } catch (const std::exception&) {
          return false;
        }
        return true;
      },
      30s);
  return connection;
}

TEST(JobsCancelProcess, AFailedCancelIsAWarnLineInTheProcClientLogFile) {
  logger_test::TempDir root;
  const fs::path home = root / "home";
  fs::create_directories(home);

  StandinProc proc((root / "proc.sock").string());
  standin::DaemonProcess daemon;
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
  auto connection = connect_when_ready(server, (home / "kavo/var/sockets/kavo_embedder/rpc.sock").string());
  ASSERT_TRUE(connection) << read_file(root / "server.err");

  auto cancel = [&](std::int64_t id) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"jobs.cancel","params":[)" + std::to_string(id) + "]}";
    return connection->roundtrip(kavo::testing::post("/rpc", body)).body();
  };

  // A job the process manager does not know: ok false, which is no failure and logs nothing.
  EXPECT_EQ(cancel(43), R"({"jsonrpc":"2.0","id":1,"result":{"cancelled":false,"job_id":43}})");

  proc.set_mode(StandinProc::RpcError{-32000, "cancel refused", {}}, "job.cancel");
  const auto before = logger_test::now_secs();
  EXPECT_EQ(cancel(42), R"({"jsonrpc":"2.0","id":1,"result":{"cancelled":false,"job_id":42}})");
  ASSERT_EQ(proc.requests().size(), 2u);

  // The file is named by the UTC day at filing time, which may have turned meanwhile.
  const fs::path dir = home / "kavo/var/logs/kavo_embedder_lib::proc_client";
  fs::path file;
  std::string content;
  const bool written = eventually([&] {
    for (const auto& name : {logger_test::today_file(), kavo_logger::day_file_name(before)}) {
      content = read_file(dir / name);
      if (content.ends_with('\n')) {
        file = dir / name;
        return true;
      }
    }
    return false;
  });
  const auto after = logger_test::now_secs();
  ASSERT_TRUE(written) << read_file(root / "server.err");

  const std::string message = "Failed to cancel kavo_proc job 42: RPC error -32000: cancel refused";
  std::smatch line;
  ASSERT_TRUE(std::regex_match(content, line, std::regex(R"(^(\d+)\t0\t30\t-\t)" + message + "\n")))
      << "file " << file << ":\n"
      << content;
  const auto secs = std::stoull(line[1].str());
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  // The same event reaches standard error through the console layer.
  EXPECT_NE(read_file(root / "server.err").find(message), std::string::npos);

  server.signal(SIGTERM);
  EXPECT_EQ(server.exit_code(10s), 0);
}

}  // namespace
