// The real server over its socket: the embedding cache across SIGTERM and SIGKILL, the clean
// close of every database, and the start-up failures of the namespace and cache steps.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kjson/quote.h"
#include "restart_fixture.h"
#include "storage/embedding_cache.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Adds two things to the fixture: seeding the cache file before any server start, and a check for
// a clean zero exit.
class ServerRestart : public RestartFixture {
 protected:
  std::string cache_path() const { return data_ + "/embedding_cache.pelm"; }

  // Seeds the file at the path the server uses, with n distinct texts and 384-float vectors. The
  // handle is a local, so it is dropped when the function returns, before the test starts a
  // server.
  void seed_cache(std::size_t n) {
    fs::create_directories(data_);
    auto cache = storage::EmbeddingCache::open(cache_path());
    ASSERT_TRUE(cache) << cache.error().describe();
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) texts.push_back("seeded " + std::to_string(i));
    (*cache)->put_batch(texts, std::vector<std::vector<float>>(n, std::vector<float>(384, 0.5f)), 1);
    ASSERT_EQ((*cache)->count(), n);
  }

  // Returns true only for a normal exit with status 0. A missing status (no exit within the wait),
  // a death by signal or a nonzero code all give false.
  static bool exited_zero(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
};

TEST_F(ServerRestart, SeededCacheIsReportedClosedCleanlyAndClearedDurably) {
  seed_cache(5);
  ASSERT_TRUE(start()) << server_stderr();
  // The size is read after the start, so the expected stats describe the file the server reports
  // on; size_mb is bytes divided by 1048576.
  const auto size = fs::file_size(cache_path());
  EXPECT_EQ(rpc("cache.stats")["result"],
            (json{{"count", 5}, {"size_bytes", size}, {"size_mb", static_cast<double>(size) / 1048576.0}}));

  {
    // A connection still open at shutdown holds the state in its task: the stores must close
    // all the same.
    TestConnection held(socket_path_);
    EXPECT_EQ(held.roundtrip(post("/rpc", R"({"jsonrpc":"2.0","id":2,"method":"cache.stats"})")).result_int(), 200);
    EXPECT_TRUE(exited_zero(stop(SIGTERM))) << server_stderr();
  }
  auto marks = in_use_marks();
  EXPECT_TRUE(marks.contains("default/q1/rag.pelm"));
  EXPECT_TRUE(marks.contains("embedding_cache.pelm"));
  for (const auto& [file, in_use] : marks) EXPECT_FALSE(in_use) << file << " was not closed cleanly";

  ASSERT_TRUE(start()) << server_stderr();
  EXPECT_EQ(rpc("cache.clear")["result"], (json{{"cleared", true}, {"entries_removed", 5}}));
  // SIGKILL skips every shutdown step. A count of 0 after the next start therefore shows the clear
  // was committed before its reply was sent.
  stop(SIGKILL);  // right after the reply: the clear must already be durable
  marks = in_use_marks();
  // at() throws if the cache file is absent, so this also checks that the file still exists.
  EXPECT_TRUE(marks.at("embedding_cache.pelm")) << "a killed server leaves its files marked in use";

  ASSERT_TRUE(start()) << server_stderr();
  EXPECT_EQ(rpc("cache.stats")["result"]["count"], 0);
  EXPECT_EQ(rpc("cache.clear")["result"], (json{{"cleared", true}, {"entries_removed", 0}}));
  EXPECT_TRUE(exited_zero(stop(SIGTERM))) << server_stderr();
  for (const auto& [file, in_use] : in_use_marks()) EXPECT_FALSE(in_use) << file;
}

TEST_F(ServerRestart, StartUpFailsWithTheWholeChain) {
  daemon_url();
  fs::create_directories(data_);
  {
    // A regular file named default makes creating default/q1 fail with "Not a directory", so
    // start-up stops at the namespace step.
    std::ofstream(data_ + "/default") << "a plain file where the namespace directory goes";
    EXPECT_FALSE(start());
    EXPECT_EQ(server_->exit_code(std::chrono::seconds(20)), 1);
    EXPECT_TRUE(server_stderr().ends_with(
        "Error: Failed to initialize namespace manager\n\nCaused by:\n    0: Failed to create namespace directory: " +
        kjson::debug_quote(data_ + "/default/q1") + "\n    1: Not a directory (os error 20)\n"))
        << server_stderr();
    fs::remove(data_ + "/default");
  }
  {
    // The test creates an empty cache file and holds an exclusive flock on it. The server cannot
    // take that lock, so start-up stops at the cache step after the namespace step has passed.
    std::ofstream(cache_path()).flush();
    const int fd = ::open(cache_path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(start());
    EXPECT_EQ(server_->exit_code(std::chrono::seconds(20)), 1);
    ::close(fd);
    EXPECT_TRUE(server_stderr().ends_with(
        "Error: Failed to open embedding cache\n\nCaused by:\n    0: Failed to open "
        "embedding cache: " +
        kjson::debug_quote(cache_path()) + "\n    1: Database already open. Cannot acquire lock.\n"))
        << server_stderr();
  }
  // Once nothing is in the way, the same directory starts.
  ASSERT_TRUE(start()) << server_stderr();
  // stop returns a status only if the server ended within 20 s, so this checks that it ended, not
  // how.
  EXPECT_TRUE(stop(SIGTERM));
}

}  // namespace
}  // namespace kavo::testing
