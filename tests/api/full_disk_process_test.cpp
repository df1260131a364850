// namespace.create on a full disk, as a client of the real server sees it: the call fails
// instead of making a namespace that would live in memory only and vanish at the restart, and
// it leaves nothing behind; once space is free the same call makes a namespace that survives.
//
// The data directory is a small tmpfs mounted in a mount namespace of this test's own, so the
// mount is gone when the test process ends, however it ends. Mounting needs root (as CI runs);
// elsewhere the test skips itself.
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kjson/kjson.h"
#include "restart_fixture.h"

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

}  // namespace
}  // namespace kavo::testing
