// Logging in the real server process: it is set up first at start-up, its writer
// thread runs beside the server, and the system's own info lines appear nowhere.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "launcher.h"
#include "support.h"

namespace {

using logger_test::read_file;
using logger_test::TempDir;
namespace fs = std::filesystem;

constexpr const char* kHeading = "some trace filter directives would enable traces that are disabled statically";

class ServerLogging : public testing::Test {
 protected:
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra) const {
    extra.emplace("HOME", home.path().string());
    extra.emplace("KAVO_PROC_SOCKET", (scratch / "no-proc.sock").string());
    extra.emplace("KAVO_WORKER_THREADS", "2");
    return extra;
  }
  TempDir home;
  TempDir scratch;
};

TEST_F(ServerLogging, TheFilterWarningComesBeforeAnyStartUpFailure) {
  struct Case {
    std::map<std::string, std::string> extra;
    bool warns;
  };
  const Case cases[] = {
      {{{"KAVO_EMBEDDERD_URL", "   "}}, true},
      {{{"KAVO_EMBEDDERD_URL", "   "}, {"SPDLOG_LEVEL", "warn"}}, false},
  };
  for (const auto& c : cases) {
    const auto result = logger_test::run_process(KAVO_EMBEDDER_BIN, {}, env(c.extra), scratch.path());
    EXPECT_EQ(result.exit_status, 1);
    const auto failure = result.err.find("Error: kavo_embedderd is required but not reachable");
    ASSERT_NE(failure, std::string::npos) << result.err;
    if (c.warns) {
      EXPECT_LT(result.err.find(kHeading), failure) << result.err;
    } else {
      EXPECT_EQ(result.err.find(kHeading), std::string::npos) << result.err;
      EXPECT_EQ(failure, 0u) << result.err;
    }
    EXPECT_EQ(result.out, "") << "the start-up info lines are compiled out";
  }
}

TEST_F(ServerLogging, TheWriterThreadRunsBesideTheServer) {
  standin::DaemonProcess daemon;
  const auto out = scratch / "server.out";
  const auto err = scratch / "server.err";
  const pid_t server =
      logger_test::spawn_process(KAVO_EMBEDDER_BIN, {}, env({{"KAVO_EMBEDDERD_URL", daemon.url()}}), out, err);
  const auto socket = home / "kavo/var/sockets/kavo_embedder/rpc.sock";
  ASSERT_TRUE(logger_test::eventually([&] { return fs::exists(socket); }, std::chrono::seconds(30))) << read_file(err);

  bool writer = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(server) + "/task")) {
    writer = writer || read_file(task.path() / "comm") == "kavo-logger\n";
  }
  EXPECT_TRUE(writer);

  ::kill(server, SIGTERM);
  EXPECT_EQ(logger_test::wait_exit(server), 0);
  EXPECT_EQ(read_file(out), "");
  const auto stderr_text = read_file(err);
  EXPECT_NE(stderr_text.find(kHeading), std::string::npos);
  EXPECT_EQ(stderr_text.find("starting"), std::string::npos) << stderr_text;
  EXPECT_FALSE(fs::exists(home / "kavo/var/logs")) << "no warn or error event, so no log file";
}

}  // namespace
