// Durability under kill -9: a forked child writes batches through the namespace manager, the
// document store and the embedding cache, reports each acknowledged batch over a pipe, and is
// killed at a random moment; after several such rounds every acknowledged document (text,
// vector, metadata) and cache entry is there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <thread>

#include "namespace.h"
#include "storage/embedding_cache.h"
#include "storage/vector_blob.h"
#include "test_state.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Six documents per batch; odd-numbered ones carry no metadata, so each batch has both kinds.
constexpr int kDocsPerBatch = 6;
constexpr std::size_t kDimension = 384;

// Written raw to the pipe, sizeof(Ack) bytes per acknowledgement; the forked child shares the
// parent's layout.
struct Ack {
  std::uint32_t round;
  std::uint32_t batch;
};

// Unique across rounds and batches: round 2, batch 5, document 3 gives "r2-b5-d3".
std::string doc_id(std::uint32_t round, std::uint32_t batch, int j) {
  return "r" + std::to_string(round) + "-b" + std::to_string(batch) + "-d" + std::to_string(j);
}
std::string cache_text(std::uint32_t round, std::uint32_t batch) {
  return "cached text of round " + std::to_string(round) + " batch " + std::to_string(batch);
}
// Depends only on the seed string, so the parent can rebuild any acknowledged vector. Component k
// is sin((hash % 1000) + k).
std::vector<float> vector_for(const std::string& seed) {
  std::vector<float> v(kDimension);
  const std::size_t h = std::hash<std::string>{}(seed);
  for (std::size_t k = 0; k < kDimension; ++k) v[k] = std::sin(static_cast<float>((h % 1000) + k));
  return v;
}
std::optional<json> metadata_for(std::uint32_t round, std::uint32_t batch, int j) {
  if (j % 2 == 1) return std::nullopt;  // every other document has none
  return json{{"batch", batch}, {"round", round}};
}

// The child: writes batches until it is killed. Exit codes other than death by SIGKILL mean a
// failure the parent reports.
[[noreturn]] void write_until_killed(const fs::path& data, std::uint32_t round, int ack_fd) {
  // Each exit code names the failed step: 3 open, 4 create, 5 cache open, 6 write, 7 cache
  // read-back, 8 ack write.
  auto manager = NamespaceManager::open(data);
  if (!manager) ::_exit(3);
  // This runs every round on the same directory, so the parent's SIGKILL expectation needs it to
  // succeed when "crash" already exists.
  if (!(*manager)->create("crash", 1)) ::_exit(4);
  auto cache = storage::EmbeddingCache::open(data / storage::kEmbeddingCacheFileName);
  if (!cache) ::_exit(5);
  for (std::uint32_t batch = 0;; ++batch) {
    std::vector<std::string> ids, texts;
    std::vector<std::vector<float>> vectors;
    std::vector<std::optional<json>> metadata;
    for (int j = 0; j < kDocsPerBatch; ++j) {
      ids.push_back(doc_id(round, batch, j));
      texts.push_back("text of " + ids.back());
      vectors.push_back(vector_for(ids.back()));
      metadata.push_back(metadata_for(round, batch, j));
    }
    std::vector<storage::DocWrite> writes;
    for (int j = 0; j < kDocsPerBatch; ++j) {
      // The metadata pointers point into `metadata`, which outlives `writes` within this
      // iteration.
      writes.push_back({ids[j], texts[j], vectors[j], metadata[j] ? &*metadata[j] : nullptr});
    }
    // The writer lock is held over both the document store write and the index add. A batch counts
    // as stored only when both succeed.
    auto stored = (*manager)->with_namespace("crash", [&](NamespaceState& ns) -> bool {
      std::lock_guard writer(ns.writer());
      if (ns.storage() == nullptr || !ns.storage()->put_batch_with_metadata(writes)) return false;
      return ns.index().add_with_metadata(ids, vectors, metadata).has_value();
    });
    if (!stored || !*stored) ::_exit(6);

    const std::vector<std::string> cached = {cache_text(round, batch)};
    (*cache)->put_batch(cached, std::vector<std::vector<float>>{vector_for(cached[0])}, 1);
    // put_batch reports nothing: the entry is acknowledged once a read sees it committed.
    if (!(*cache)->get_batch(cached, 1)[0]) ::_exit(7);

    const Ack ack{round, batch};
    // The ack is sent only after both stores hold the batch, so every Ack the parent reads names
    // data that must survive the kill.
    if (::write(ack_fd, &ack, sizeof ack) != static_cast<ssize_t>(sizeof ack)) ::_exit(8);
  }
}

TEST(CrashTest, EveryAcknowledgedBatchSurvivesKillNine) {
  kavo::testing::TempDataDir dir;
  // The seed goes into the trace, so a failing run's kill timings can be reproduced.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> lifetime_ms(30, 400);

  std::vector<Ack> acked;
  // Five rounds, and more (up to 40) while fewer than 10 batches were acknowledged: a slow disk
  // must not leave the test with nothing to check.
  for (std::uint32_t round = 0; round < 5 || (acked.size() < 10 && round < 40); ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      write_until_killed(dir.path(), round, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the child ended on its own, status " << status;
    Ack ack{};
    while (::read(fds[0], &ack, sizeof ack) == static_cast<ssize_t>(sizeof ack)) acked.push_back(ack);
    ::close(fds[0]);
  }
  ASSERT_FALSE(acked.empty()) << "no batch was acknowledged in any round";
  ::testing::Test::RecordProperty("acknowledged_batches", static_cast<int>(acked.size()));

  // Reopened only after every child is gone, as a restart would open it.
  auto manager = NamespaceManager::open(dir.path());
  ASSERT_TRUE(manager) << manager.error().describe();
  auto cache = storage::EmbeddingCache::open(dir.path() / storage::kEmbeddingCacheFileName);
  ASSERT_TRUE(cache) << cache.error().describe();

  auto checked = (*manager)->with_namespace("crash", [&](NamespaceState& ns) {
    ASSERT_NE(ns.storage(), nullptr);
    auto stored = ns.storage()->load_all();
    ASSERT_TRUE(stored) << stored.error().describe();
    std::map<std::string, const storage::StoredDocWithMeta*> by_id;
    for (const auto& doc : *stored) by_id[doc.id] = &doc;
    for (const Ack& a : acked) {
      for (int j = 0; j < kDocsPerBatch; ++j) {
        const std::string id = doc_id(a.round, a.batch, j);
        auto it = by_id.find(id);
        ASSERT_NE(it, by_id.end()) << id << " was acknowledged but is gone";
        const auto& doc = *it->second;
        EXPECT_EQ(doc.text, "text of " + id);
        ASSERT_TRUE(doc.vector) << id;
        const auto original = vector_for(id);
        // The comparison uses a round trip through the byte encoding, so any conversion the stored
        // form makes is allowed, not only bit-identical floats.
        EXPECT_EQ(*doc.vector, storage::bytes_to_vector(false, storage::vector_to_bytes(false, original))) << id;
        EXPECT_EQ(doc.metadata, metadata_for(a.round, a.batch, j)) << id;
        // The index is rebuilt when the manager opens, so this checks that the reload found every
        // acknowledged vector.
        EXPECT_TRUE(ns.index().get_vector(id)) << id << " is not in the reloaded index";
      }
    }
  });
  ASSERT_TRUE(checked) << checked.error();

  std::vector<std::string> texts;
  for (const Ack& a : acked) texts.push_back(cache_text(a.round, a.batch));
  // Read at level 1, the same level the child wrote.
  auto hits = (*cache)->get_batch(texts, 1);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(hits[i]) << texts[i] << " was acknowledged but is not cached";
    EXPECT_EQ(*hits[i], vector_for(texts[i]));
  }
}

}  // namespace
}  // namespace kavo
