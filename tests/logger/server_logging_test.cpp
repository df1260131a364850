// Logging in the real server process: it is set up first at start-up, its writer
// thread runs beside the server, and the system's own info lines appear only in a build whose
// level cap keeps them.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "kavo_server.h"
#include "logger/event.h"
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

// What the build's level cap (KAVO_LOG_MAX_LEVEL, warn by default) lets the server say at
// INFO: its start-up lines are compiled out below the cap and shown above it.
constexpr bool kOwnInfo = klog::statically_enabled(klog::Level::Info);
constexpr const char* kStarting = "KavoEmbedder Server starting...";

TEST_F(ServerLogging, TheFilterWarningComesBeforeAnyStartUpFailure) {
  struct Case {
    std::map<std::string, std::string> extra;
    klog::Level most;  // the most verbose level the filter passes
  };
  const Case cases[] = {
      {{{"KAVO_EMBEDDERD_URL", "   "}}, klog::Level::Info},  // the default filter
      {{{"KAVO_EMBEDDERD_URL", "   "}, {"SPDLOG_LEVEL", "debug"}}, klog::Level::Debug},
      {{{"KAVO_EMBEDDERD_URL", "   "}, {"SPDLOG_LEVEL", "warn"}}, klog::Level::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(klog::level_name(c.most));
    const bool warns = !klog::statically_enabled(c.most);
    const bool shows_info = kOwnInfo && c.most <= klog::Level::Info;
    kavo::testing::KavoServer server(env(c.extra), scratch.path());
    EXPECT_EQ(server.exit_code(std::chrono::seconds(60)), 1);
    const std::string err = server.stderr_text();
    const auto failure = err.find("Error: kavo_embedderd is required but not reachable");
    ASSERT_NE(failure, std::string::npos) << err;
    if (warns) {
      EXPECT_LT(err.find(kHeading), failure) << err;
    } else {
      EXPECT_EQ(err.find(kHeading), std::string::npos) << err;
      EXPECT_EQ(failure, 0u) << err;
    }
    if (shows_info) {
      EXPECT_NE(server.stdout_text().find(kStarting), std::string::npos) << server.stdout_text();
    } else {
      EXPECT_EQ(server.stdout_text(), "") << "no start-up info line passes";
    }
  }
}

TEST_F(ServerLogging, TheWriterThreadRunsBesideTheServer) {
  standin::DaemonProcess daemon;
  const auto started = logger_test::now_secs();
  kavo::testing::KavoServer server(env({{"KAVO_EMBEDDERD_URL", daemon.url()}}), scratch.path());
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();

  bool writer = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(server.pid()) + "/task")) {
    writer = writer || read_file(task.path() / "comm") == "kavo-logger\n";
  }
  EXPECT_TRUE(writer);

  EXPECT_EQ(server.stop(SIGTERM), 0);
  const auto stderr_text = server.stderr_text();
  EXPECT_EQ(stderr_text.find(kStarting), std::string::npos) << stderr_text;
  if (kOwnInfo) {
    // The start-up lines go to standard output and to the log files, and nothing warns.
    EXPECT_NE(server.stdout_text().find(kStarting), std::string::npos) << server.stdout_text();
    EXPECT_EQ(stderr_text.find(kHeading), std::string::npos) << stderr_text;
    EXPECT_NE(logger_test::logged_since(home / "kavo/var/logs/kavo_embedder", started).find(kStarting),
              std::string::npos);
  } else {
    EXPECT_EQ(server.stdout_text(), "");
    EXPECT_NE(stderr_text.find(kHeading), std::string::npos);
    EXPECT_FALSE(fs::exists(home / "kavo/var/logs")) << "no warn or error event, so no log file";
  }
}

}  // namespace
