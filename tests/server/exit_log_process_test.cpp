// The real server's file log at exit: what was logged before a failed start or a stop on
// SIGTERM is in the log file once the process has ended, with no wait after the end. Only
// records still queued could be lost, and the exit writes them out.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "json_rpc.h"
#include "kavo_server.h"
#include "launcher.h"
#include "standin_proc.h"
#include "support.h"
#include "test_files.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using standin::StandinProc;

class ExitLog : public ::testing::Test {
 protected:
  // Everything the server filed under `target` since `since`.
  std::string log_text(const std::string& target, std::uint64_t since) const {
    return logger_test::logged_since(home_ / "kavo/var/logs" / target, since);
  }

  // Whether `text` holds a whole warn line whose message matches `message` (a regex).
  static bool has_warn_line(const std::string& text, const std::string& message) {
    return std::regex_search(text, std::regex("(^|\n)[0-9]+\t0\t30\t-\t" + message + "\n"));
  }

  TempDir root_{"kavo-exitlog"};
  const fs::path home_ = root_ / "home";
  const fs::path data_ = home_ / "kavo/var/embedder/data";
};

TEST_F(ExitLog, AFailedStartKeepsTheWarnLineItLoggedFirst) {
  // The default namespace's store opens in memory only (a warn line), then the damaged cache
  // stops the start: the exit follows the warn line at once.
  const std::string garbage(8192, '\xa5');
  write_file(data_ / "default/q1/rag.pelm", garbage);
  write_file(data_ / "embedding_cache.pelm", garbage);

  standin::DaemonProcess daemon;
  const auto before = logger_test::now_secs();
  KavoServer server(server_env(home_.string(), daemon.url(), (root_ / "no-proc.sock").string()), root_.path());
  ASSERT_EQ(server.exit_code(60s), 1) << server.stderr_text();
  const std::string err = server.stderr_text();
  EXPECT_NE(err.find("Error: Failed to open embedding cache"), std::string::npos) << err;

  const std::string text = log_text("kavo_embedder_lib::namespace", before);
  EXPECT_TRUE(
      has_warn_line(text, "Failed to open storage for namespace 'default': [^\n]* \\(documents won't be stored\\)"))
      << "log file:\n"
      << text << "\nstderr:\n"
      << err;
}

TEST_F(ExitLog, AStopOnSigtermKeepsAWarnLineLoggedJustBefore) {
  // A refused cancel is a warn line; the stop follows its reply at once.
  StandinProc proc((root_ / "proc.sock").string());
  proc.set_mode(StandinProc::RpcError{-32000, "cancel refused", {}}, "job.cancel");
  standin::DaemonProcess daemon;
  const auto before = logger_test::now_secs();
  KavoServer server(server_env(home_.string(), daemon.url(), proc.socket_path()), root_.path());
  {
    auto connection = server.connect_when_ready();
    ASSERT_TRUE(connection) << server.stderr_text();
    EXPECT_EQ(rpc_text(*connection, "jobs.cancel", nlohmann::json::array({42})),
              R"({"jsonrpc":"2.0","id":1,"result":{"cancelled":false,"job_id":42}})");
  }
  ASSERT_EQ(server.stop(SIGTERM, 20s), 0) << server.stderr_text();

  const std::string text = log_text("kavo_embedder_lib::proc_client", before);
  EXPECT_TRUE(has_warn_line(text, "Failed to cancel kavo_proc job 42: RPC error -32000: cancel refused"))
      << "log file:\n"
      << text << "\nstderr:\n"
      << server.stderr_text();
}

}  // namespace
}  // namespace kavo::testing
