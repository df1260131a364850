// Logging in the real server process: it is set up first at start-up, its writer
// thread runs beside the server, and the system's own info lines appear nowhere.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "kavo_server.h"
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
    kavo::testing::KavoServer server(env(c.extra), scratch.path());
    EXPECT_EQ(server.exit_code(std::chrono::seconds(60)), 1);
    const std::string err = server.stderr_text();
    const auto failure = err.find("Error: kavo_embedderd is required but not reachable");
    ASSERT_NE(failure, std::string::npos) << err;
    if (c.warns) {
      EXPECT_LT(err.find(kHeading), failure) << err;
    } else {
      EXPECT_EQ(err.find(kHeading), std::string::npos) << err;
      EXPECT_EQ(failure, 0u) << err;
    }
    EXPECT_EQ(server.stdout_text(), "") << "the start-up info lines are compiled out";
  }
}

TEST_F(ServerLogging, TheWriterThreadRunsBesideTheServer) {
  standin::DaemonProcess daemon;
  kavo::testing::KavoServer server(env({{"KAVO_EMBEDDERD_URL", daemon.url()}}), scratch.path());
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();

  bool writer = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(server.pid()) + "/task")) {
    writer = writer || read_file(task.path() / "comm") == "kavo-logger\n";
  }
  EXPECT_TRUE(writer);

  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_EQ(server.stdout_text(), "");
  const auto stderr_text = server.stderr_text();
  EXPECT_NE(stderr_text.find(kHeading), std::string::npos);
  EXPECT_EQ(stderr_text.find("starting"), std::string::npos) << stderr_text;
  EXPECT_FALSE(fs::exists(home / "kavo/var/logs")) << "no warn or error event, so no log file";
}

}  // namespace
