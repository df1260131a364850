// The corpus as a client sees it: the real server with the stand-in daemon and process
// manager. Download, status polling, load, batch load, benchmark and search, then a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "eventually.h"
#include "json_rpc.h"
#include "kavo/builtin_corpus.h"
#include "kavo_server.h"
#include "launcher.h"
#include "standin_proc.h"
#include "storage/corpus_import.h"
#include "test_files.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using standin::StandinProc;

const std::string kPairs = std::to_string(kavo::builtin_corpus::kPairs);

class CorpusProcess : public ::testing::Test {
 protected:
  void SetUp() override { proc_ = std::make_unique<StandinProc>((root_ / "proc.sock").string()); }
  void TearDown() override {
    connection_.reset();
    server_.reset();
  }

  void start_server() {
    connection_.reset();
    server_.reset();
    auto env = server_env((root_ / "home").string(), daemon_.url(), proc_->socket_path());
    env["EMBEDDER_DATA"] = (root_ / "data").string();
    server_ = std::make_unique<KavoServer>(env, root_.path());
    connection_ = server_->connect_when_ready();
    ASSERT_TRUE(connection_) << server_->stderr_text();
  }

  void stop_server() {
    connection_.reset();
    EXPECT_EQ(server_->stop(SIGTERM, 10s), 0);
  }

  // The reply's "result"; a failure when the reply holds an error.
  json call(const std::string& method, const json& params = nullptr) {
    return expect_result(rpc_reply(*connection_, method, params), method);
  }
  std::uint64_t doc_count() { return call("index.count", json::array({"default"}))["count"]; }

  // Polls until `done` holds for the reply, collecting every reply seen; a guard, not a timing check.
  std::vector<json> poll(const std::string& method, const json& params, const std::function<bool(const json&)>& done) {
    std::vector<json> seen;
    eventually(
        [&] {
          seen.push_back(call(method, params));
          return done(seen.back());
        },
        60s);
    return seen;
  }

  TempDir root_;
  std::unique_ptr<StandinProc> proc_;
  standin::DaemonProcess daemon_;
  std::unique_ptr<KavoServer> server_;
  std::unique_ptr<TestConnection> connection_;
};

bool finished(const json& job) { return job["status"] != "running"; }

// Holds the lock another holder of a database file would hold, until released.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST_F(CorpusProcess, DownloadLoadSearchAndRestart) {
  // 1. The corpus file is held elsewhere at start-up: the store stays closed and is opened on
  // the first call that needs it once the file is free.
  fs::create_directories(root_ / "data");
  const fs::path corpus_file = root_ / "data" / "corpus.pelm";
  FileLock held(corpus_file);
  start_server();
  EXPECT_EQ(rpc_reply(*connection_, "corpus.stats")["error"],
            (json{{"code", -32000},
                  {"message", "Failed to open corpus storage: Failed to open corpus database at \"" +
                                  corpus_file.string() + "\""}}));
  EXPECT_EQ(call("info")["corpus_count"], 0);
  held.release();
  json stats = call("corpus.stats");
  EXPECT_EQ(stats["count"], 0) << stats.dump();
  EXPECT_EQ(stats["db_path"], corpus_file.string());
  EXPECT_GT(stats["size_bytes"].get<std::uint64_t>(), 0u) << stats.dump();
  EXPECT_EQ(call("corpus.download_status"), (json{{"corpus_count", 0},
                                                  {"message", "Corpus not downloaded yet"},
                                                  {"progress_pct", 0.0},
                                                  {"status", "not_started"}}));

  // 2. The download runs in the background; polling sees its stages in order.
  EXPECT_EQ(call("corpus.download"),
            (json{{"message", "Corpus download started in background"}, {"status", "started"}}));
  auto seen = poll("corpus.download_status", nullptr, finished);
  const std::vector<std::string> stages = {"Starting corpus download...", "Decompressing TriviaQA data...",
                                           "Inserting " + kPairs + " Q&A pairs into corpus...", "Loaded " + kPairs};
  std::size_t stage = 0;
  for (const auto& s : seen) {
    const std::string message = s["message"];
    std::size_t at = stage;
    while (at < stages.size() && !message.starts_with(stages[at])) ++at;
    ASSERT_LT(at, stages.size()) << "out of order: " << message;
    stage = at;
  }
  const json& last = seen.back();
  EXPECT_EQ(last["status"], "completed");
  EXPECT_EQ(last["progress_pct"], 100.0);
  EXPECT_TRUE(std::regex_match(last["message"].get<std::string>(),
                               std::regex("Loaded " + kPairs + R"( Q&A pairs in \d+\.\ds)")))
      << last.dump();
  EXPECT_EQ(last["corpus_count"], kavo::builtin_corpus::kPairs);
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> lines;
    for (const auto& l : proc_->inserted_logs()) {
      if (l.value("src", "") == "kavo_embedder.corpus.download") lines.push_back(l.value("content", ""));
    }
    return lines ==
           std::vector<std::string>{"Starting corpus extraction", "Corpus download completed: " + kPairs + " entries"};
  }));

  // 3.
  EXPECT_EQ(call("corpus.stats")["count"], kavo::builtin_corpus::kPairs);
  json again = call("corpus.download");
  EXPECT_EQ(again["status"], "already_loaded");
  EXPECT_EQ(again["count"], kavo::builtin_corpus::kPairs);

  // 4. A background load of 2000, then batches from 2000 up to a limit of 5000.
  json started = call("corpus.load", json::array({2000}));
  EXPECT_EQ(started["status"], "started") << started.dump();
  EXPECT_EQ(started["count"], 2000);
  json job = poll("corpus.job_status", json::array({"corpus.load.default"}), finished).back();
  EXPECT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(doc_count(), 2000u);
  std::uint64_t start = 2000;
  for (int i = 0; i < 10; ++i) {
    json batch = call("corpus.load_batch", json{{"start_idx", start}, {"batch_size", 1000}, {"corpus_limit", 5000}});
    ASSERT_TRUE(batch.contains("end")) << batch.dump();
    start = batch["end"];
    if (batch["done"] == true) break;
  }
  EXPECT_EQ(start, 5000u);
  EXPECT_EQ(doc_count(), 5000u);
  json bench = call("corpus.benchmark");
  ASSERT_EQ(bench["results"].size(), 5u);
  for (const auto& r : bench["results"]) EXPECT_TRUE(r["top_result"].is_object()) << r.dump();

  // 5. A loaded record's own text finds it first.
  auto pairs = kavo::storage::parse_member(kavo::builtin_corpus::member()).value();
  const std::string text = "Q: " + pairs[1234].first + " A: " + pairs[1234].second;
  json hits = call("search", json{{"query", text}, {"top_k", 3}});
  ASSERT_TRUE(hits.is_object()) << hits.dump();
  ASSERT_FALSE(hits["hits"].empty()) << hits.dump();
  EXPECT_EQ(hits["hits"][0]["id"], "qa_1234") << hits.dump();
  EXPECT_EQ(hits["hits"][0]["text"], text) << hits.dump();

  // 6. After a restart the job table is empty and the store is full; the search is unchanged.
  stop_server();
  start_server();
  EXPECT_EQ(call("corpus.download_status"), (json{{"corpus_count", kavo::builtin_corpus::kPairs},
                                                  {"message", kPairs + " entries in corpus"},
                                                  {"progress_pct", 100.0},
                                                  {"status", "completed"}}));
  EXPECT_EQ(doc_count(), 5000u);
  EXPECT_EQ(call("search", json{{"query", text}, {"top_k", 3}})["hits"], hits["hits"]);
  stop_server();
}

}  // namespace
}  // namespace kavo::testing
