// A full disk, as a client of the real server and whoever runs it see it. namespace.create
// fails instead of making a namespace that would live in memory only and vanish at the
// restart, and it leaves nothing behind; once space is free the same call makes a namespace
// that survives. A database that stops on the full disk refuses every later call, and the
// server says so once per file, in its standard error and its log file.
//
// The data directory is a small tmpfs mounted in a mount namespace of this test's own, so the
// mount is gone when the test process ends, however it ends. Mounting needs root (as CI runs);
// elsewhere the test skips itself.
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "eventually.h"
#include "kjson/kjson.h"
#include "restart_fixture.h"
#include "support.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A tmpfs of `bytes` at `dir`, unmounted again at the end of the test.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& dir, std::size_t bytes) : dir_(dir) {
    fs::create_directories(dir_);
    // Mounts made here stay in this process's own mount namespace, never the machine's.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Writes `file` until the file system refuses more; the bytes written.
  std::size_t fill(const fs::path& file) const {
    std::ofstream out(file, std::ios::binary);
    const std::string block(4096, 'x');
    std::size_t written = 0;
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
      written += block.size();
    }
    return written;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

// Every entry under `dir`, relative to it.
std::vector<std::string> entries_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(entry.path(), dir));
  std::sort(out.begin(), out.end());
  return out;
}

class FullDiskProcess : public RestartFixture {};

TEST_F(FullDiskProcess, NamespaceCreateFailsLeavesNothingAndSucceedsOnceSpaceIsFree) {
  // Room for the start-up's files (the default namespace's store, the embedding cache).
  SmallFileSystem disk(data_, 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  ASSERT_TRUE(start()) << server_stderr();

  const fs::path filler = fs::path(data_) / "filler";
  ASSERT_GT(disk.fill(filler), 0u);
  const auto before = entries_under(data_);

  const json refused = rpc("namespace.create", json{{"name", "docs"}, {"quality", 2}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], -32005);
  const std::string store = fs::path(data_) / "docs" / "q2" / "rag.pelm";
  EXPECT_EQ(refused["error"]["message"], "Failed to open database at " + kjson::debug_quote(store)) << refused.dump();
  EXPECT_EQ(entries_under(data_), before) << "the failed create left something on disk";
  const json listed = result("namespace.list", nullptr);
  for (const auto& item : listed["namespaces"]) EXPECT_NE(item["name"], "docs");
  EXPECT_EQ(rpc("namespace.stats", json{{"name", "docs"}})["error"]["code"], -32004);
  // The failed create's operation-log entry stays "started".
  const json log = result("logs.get", json{{"namespace", "docs"}});
  ASSERT_EQ(log["count"], 1) << log.dump();
  EXPECT_EQ(log["logs"][0]["operation"], "create_namespace") << log.dump();
  EXPECT_EQ(log["logs"][0]["status"], "started") << log.dump();

  // Space again: the same call makes a stored namespace, which a restart after SIGKILL finds.
  fs::remove(filler);
  EXPECT_EQ(result("namespace.create", json{{"name", "docs"}, {"quality", 2}})["created"], true);
  json entries = json::array({{{"id", "v1"}, {"vector", std::vector<float>(384, 0.5f)}, {"text", "kept"}}});
  EXPECT_EQ(result("vectors.add", json::array({entries, "docs"}))["total"], 1);
  ASSERT_TRUE(restart(SIGKILL)) << server_stderr();
  const json stats = result("namespace.stats", json{{"name", "docs"}});
  EXPECT_EQ(stats["doc_count"], 1) << stats.dump();
  EXPECT_EQ(stats["quality"], 2) << stats.dump();
  EXPECT_GT(stats["storage_bytes"], 0) << stats.dump();
  EXPECT_EQ(result("index.get", json{{"id", "v1"}, {"namespace", "docs"}})["text"], "kept");

  ASSERT_TRUE(stop(SIGTERM));
}

constexpr std::string_view kPreviousIo = "Previous I/O error occurred. Please close and re-open the database.";
constexpr std::string_view kStopped = " stopped after an I/O error: ";

// How often each database file is named by a stop line in `text`: the quoted path between
// "Database " and kStopped.
std::map<std::string, int> stopped_files(const std::string& text) {
  constexpr std::string_view kDatabase = "Database ";
  std::map<std::string, int> named;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto stop = line.find(kStopped);
    if (stop == std::string::npos) continue;
    const auto start = line.rfind(kDatabase, stop);
    if (start == std::string::npos) continue;
    ++named[line.substr(start + kDatabase.size(), stop - start - kDatabase.size())];
  }
  return named;
}

TEST_F(FullDiskProcess, EachDatabaseTheFullDiskStopsIsOneErrorLineHoweverOftenItRefuses) {
  SmallFileSystem disk(data_, 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const std::uint64_t started = logger_test::now_secs();
  ASSERT_TRUE(start()) << server_stderr();
  // The key-value store opens at its first use: opened while there is room, the full disk
  // stops it rather than failing its open.
  ASSERT_TRUE(rpc("kvs.set", json{{"namespace", "default"}, {"key", "first"}, {"value", "v"}}).contains("result"));

  const fs::path filler = fs::path(data_) / "filler";
  ASSERT_GT(disk.fill(filler), 0u);

  // Each call writes what no page of the files holds yet: new documents with new texts (whose
  // vectors go to the embedding cache first) and a new key.
  int round = 0;
  auto add_documents = [&] {
    json docs = json::array();
    for (int i = 0; i < 8; ++i) {
      const std::string id = "doc-" + std::to_string(round) + "-" + std::to_string(i);
      docs.push_back({{"id", id}, {"text", id + " " + std::string(2000, static_cast<char>('a' + i))}});
    }
    return rpc("index.add", json::array({docs, "default"}));
  };
  auto set_key = [&] {
    return rpc(
        "kvs.set",
        json{{"namespace", "default"}, {"key", "key-" + std::to_string(round)}, {"value", std::string(16384, 'k')}});
  };
  const json documents_refusal = {{"code", -32000}, {"message", kPreviousIo}};
  const json kvs_refusal = {{"code", -32001}, {"message", "Failed to set KVS value: " + std::string(kPreviousIo)}};
  const std::string cache_refusal = "Embedding cache write failed: " + std::string(kPreviousIo);

  // Until each of the three databases has stopped and refused a call since.
  bool documents_refused = false;
  bool kvs_refused = false;
  auto cache_refused = [&] { return server_stderr().find(cache_refusal) != std::string::npos; };
  for (; round < 500 && !(documents_refused && kvs_refused && cache_refused()); ++round) {
    documents_refused = add_documents().value("error", json()) == documents_refusal || documents_refused;
    kvs_refused = set_key().value("error", json()) == kvs_refusal || kvs_refused;
  }
  ASSERT_TRUE(documents_refused && kvs_refused && cache_refused()) << "after " << round << " rounds:\n"
                                                                   << server_stderr();

  // Many more refusals: the same reply each time, and no line of their own.
  for (int i = 0; i < 5; ++i, ++round) {
    EXPECT_EQ(add_documents().value("error", json()), documents_refusal);
    EXPECT_EQ(set_key().value("error", json()), kvs_refusal);
  }

  const fs::path data(data_);
  const std::string documents = kjson::debug_quote((data / "default" / "q1" / "rag.pelm").native());
  const std::string kvs = kjson::debug_quote((data / "default" / "q1" / "kvs.pelm").native());
  const std::string cache = kjson::debug_quote((data / "embedding_cache.pelm").native());
  const std::map<std::string, int> once = {{documents, 1}, {kvs, 1}, {cache, 1}};
  // Standard error: the console line of each.
  EXPECT_TRUE(eventually([&] { return stopped_files(server_stderr()) == once; })) << server_stderr();
  const std::string stderr_text = server_stderr();
  for (const std::string& file : {documents, kvs, cache}) {
    EXPECT_NE(stderr_text.find(" ERROR kavo_embedder_lib::storage: Database " + file + std::string(kStopped) +
                               "No space left on device (os error 28); it refuses further work until the server is "
                               "restarted after the cause is fixed\n"),
              std::string::npos)
        << file << " in:\n"
        << stderr_text;
  }

  // The log file, which the logger's writer thread fills: an error line (level 254) each.
  const fs::path log_dir = fs::path(home_) / "kavo" / "var" / "logs" / "kavo_embedder_lib::storage";
  std::string logged;
  const bool filed = eventually([&] {
    logged = logger_test::logged_since(log_dir, started);
    return stopped_files(logged) == once;
  });
  EXPECT_TRUE(filed) << "in " << log_dir << ":\n" << logged;
  std::istringstream lines(logged);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(kStopped) != std::string::npos) {
      EXPECT_NE(line.find("\t254\t-\tDatabase "), std::string::npos) << line;
    }
  }

  // As the line says: with the cause gone, a restart brings every database back.
  fs::remove(filler);
  ASSERT_TRUE(restart(SIGTERM)) << server_stderr();
  EXPECT_TRUE(set_key().contains("result"));
  EXPECT_TRUE(add_documents().contains("result"));
  EXPECT_EQ(result("kvs.get", json{{"namespace", "default"}, {"key", "first"}})["value"], "v");
  ASSERT_TRUE(stop(SIGTERM));
}

}  // namespace
}  // namespace kavo::testing
