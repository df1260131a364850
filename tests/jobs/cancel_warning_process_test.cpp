// The real server, linked to a stand-in process manager that refuses job.cancel: jobs.cancel
// answers "cancelled": false, and the refusal is a warn line in the server's own log file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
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

// The real server in a scratch home, linked to the stand-in process manager.
class JobsCancelProcess : public ::testing::Test {
 protected:
  TempDir root;
  const fs::path home = root / "home";
  StandinProc proc{(root / "proc.sock").string()};
  standin::DaemonProcess daemon;
  KavoServer server{server_env(home.string(), daemon.url(), proc.socket_path()), root.path()};
};

TEST_F(JobsCancelProcess, AFailedCancelIsAWarnLineInTheProcClientLogFile) {
  auto connection = server.connect_when_ready();
  ASSERT_TRUE(connection) << server.stderr_text();

  auto cancel = [&](std::int64_t id) { return rpc_text(*connection, "jobs.cancel", nlohmann::json::array({id})); };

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
  ASSERT_TRUE(written) << server.stderr_text();

  const std::string message = "Failed to cancel kavo_proc job 42: RPC error -32000: cancel refused";
  std::smatch line;
  ASSERT_TRUE(std::regex_match(content, line, std::regex(R"(^(\d+)\t0\t30\t-\t)" + message + "\n")))
      << "file " << file << ":\n"
      << content;
  const auto secs = std::stoull(line[1].str());
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  // The same event reaches standard error through the console layer.
  EXPECT_NE(server.stderr_text().find(message), std::string::npos);

  EXPECT_EQ(server.stop(SIGTERM, 10s), 0);
}

// A process manager that takes the call and never answers: each cancel waits out its 5 s and
// fails with the time-out, never with a transport error, whichever pool threads serve it. The
// calls queue on the client's mutex, so two at once take ten seconds in all.
TEST_F(JobsCancelProcess, ACancelTheManagerNeverAnswersIsATimeoutLineEachTime) {
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  proc.set_mode(StandinProc::Hang{}, "job.cancel");

  const auto before = logger_test::now_secs();
  const std::int64_t ids[] = {61, 62};
  std::string replies[2];
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&, i] {
        TestConnection connection(server.socket_path());
        replies[i] = rpc_text(connection, "jobs.cancel", nlohmann::json::array({ids[i]}));
      });
    }
  }
  std::vector<std::string> messages;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i],
              R"({"jsonrpc":"2.0","id":1,"result":{"cancelled":false,"job_id":)" + std::to_string(ids[i]) + "}}");
    messages.push_back("Failed to cancel kavo_proc job " + std::to_string(ids[i]) + ": Timeout: no reply from " +
                       proc.socket_path() + " within 5 s");
  }

  const fs::path dir = home / "kavo/var/logs/kavo_embedder_lib::proc_client";
  std::string content;
  ASSERT_TRUE(eventually([&] {
    content = logger_test::logged_since(dir, before);
    return std::count(content.begin(), content.end(), '\n') >= 2;
  })) << content;
  const std::string err = server.stderr_text();
  for (const std::string& message : messages) {
    std::istringstream lines(content);
    bool filed = false;
    for (std::string line; std::getline(lines, line);) filed = filed || line.ends_with("\t0\t30\t-\t" + message);
    EXPECT_TRUE(filed) << message << " in:\n" << content;
    EXPECT_NE(err.find(message), std::string::npos) << err;
  }
  EXPECT_EQ(err.find("Transport error"), std::string::npos) << err;

  EXPECT_EQ(server.stop(SIGTERM, 10s), 0);
}

}  // namespace
}  // namespace kavo::testing
