// The embedding cache: its key, what counts as a hit, degraded reads and writes, and clear.
#include "storage/embedding_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "log_capture.h"
#include "storage/db.h"
#include "test_state.h"
#include "pelm/testing/simulated_disk.h"

namespace kavo::storage {
namespace {

using kavo::testing::LogCapture;
using kavo::testing::TempDataDir;
using pelm::testing::DiskOp;
using pelm::testing::SimulatedDisk;

// The log target that prefixes every WARN line the cache emits, as the expected log lines below
// spell out.
constexpr std::string_view kTarget = "kavo_embedder_lib::storage::embedding_cache";

// Lowercase hex, high nibble first, two characters per byte: the byte 0x3f becomes "3f".
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Component i is seed plus i/1000, so vector_of(3, 2) is {2.0, 2.001, 2.002}. Different seeds give
// different vectors, and every value is finite.
std::vector<float> vector_of(std::size_t dimension, float seed) {
  std::vector<float> v(dimension);
  for (std::size_t i = 0; i < dimension; ++i) v[i] = seed + static_cast<float>(i) / 1000.0f;
  return v;
}

// Throws on failure so a test stops before it touches a missing cache.
std::shared_ptr<EmbeddingCache> open_cache(const std::filesystem::path& path) {
  auto cache = EmbeddingCache::open(path);
  if (!cache) throw std::runtime_error(cache.error().describe());
  return std::move(*cache);
}

// Writes bytes straight into the cache table under the key, skipping the checks put_batch makes,
// so tests can plant entries that put_batch would refuse. The table handle is closed in its own
// scope before the commit.
void insert_raw(const pelm::Database& db, const CacheKey& key, const std::vector<std::uint8_t>& value) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  {
    auto table = txn->open_table(kEmbeddingCacheTable);
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->insert(pelm::ByteView(key), pelm::ByteView(value)));
  }
  ASSERT_TRUE(txn->commit());
}

TEST(EmbeddingCacheKey, IsTheQualityByteThenTheTextsSha256) {
  // The key is one quality byte followed by the 32-byte SHA-256 of the text, 66 hex characters in
  // all. Even the empty text gets a full digest.
  EXPECT_EQ(hex(embedding_cache::cache_key(1, "abc")),
            "01ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(embedding_cache::cache_key(0, "")),
            "00e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Not clamped, not mapped: 9 stays 9.
  EXPECT_EQ(embedding_cache::cache_key(9, "abc")[0], 9);
  // A change of case or a trailing space changes the key, so the text is hashed exactly as given.
  EXPECT_NE(embedding_cache::cache_key(1, "abc"), embedding_cache::cache_key(1, "ABC"));
  EXPECT_NE(embedding_cache::cache_key(1, "abc"), embedding_cache::cache_key(1, "abc "));
}

TEST(EmbeddingCacheValue, ComponentsAreLittleEndianFloats) {
  const std::vector<float> v = {1.0f, -2.5f};
  // Each float takes four little-endian bytes. Decoding needs exactly count times four bytes, so
  // eight bytes read as three components give nullopt.
  const auto bytes = embedding_cache::encode_vector(v);
  EXPECT_EQ(hex(bytes), "0000803f000020c0");
  EXPECT_EQ(embedding_cache::decode_vector(bytes, 2), v);
  EXPECT_EQ(embedding_cache::decode_vector(bytes, 3), std::nullopt);
}

TEST(EmbeddingCacheTest, StoredValuesOfAnotherLengthThanTheLevelsAreMisses) {
  TempDataDir dir;
  auto db = pelm::Database::create(dir.path() / "embedding_cache.pelm");
  ASSERT_TRUE(db);
  const std::vector<std::string> texts = {"zero", "three", "six", "short", "right"};
  // At level 1 a hit needs exactly 384 × 4 = 1536 bytes. The empty value, 3 bytes, 6 bytes and
  // 1532 bytes (one component short) all read as misses.
  const std::size_t lengths[] = {0, 3, 6, 1532, 1536};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    insert_raw(*db, embedding_cache::cache_key(1, texts[i]), std::vector<std::uint8_t>(lengths[i], 0));
  }
  auto cache = EmbeddingCache::over(std::move(*db), dir.path() / "embedding_cache.pelm");
  ASSERT_TRUE(cache);
  // One answer per text, in the order of texts, with a miss as an empty optional.
  auto got = (*cache)->get_batch(texts, 1);
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(got[i]) << lengths[i] << " bytes";
  ASSERT_TRUE(got[4]);
  EXPECT_EQ(got[4]->size(), 384u);
}

TEST(EmbeddingCacheTest, WritesOnlyVectorsOfTheLevelsDimensionAndPairsByPosition) {
  TempDataDir dir;
  auto cache = open_cache(dir.path() / "embedding_cache.pelm");
  const std::vector<std::string> texts = {"ok", "short", "long", "unpaired"};
  const std::vector<std::vector<float>> vectors = {vector_of(384, 1), vector_of(383, 2), vector_of(768, 3)};
  // Level 1 takes 384 components. The 383- and 768-component vectors are dropped and unpaired has
  // no vector at all, so only ok is written.
  cache->put_batch(texts, vectors, 1);
  EXPECT_EQ(cache->count(), 1u);
  auto got = cache->get_batch(texts, 1);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(*got[0], vectors[0]);
  EXPECT_FALSE(got[1]);
  EXPECT_FALSE(got[2]);
  EXPECT_FALSE(got[3]);

  // The same text at another level is another entry; level 3 takes 768 components.
  cache->put_batch(std::vector<std::string>{"ok"}, std::vector<std::vector<float>>{vector_of(768, 4)}, 3);
  EXPECT_EQ(cache->count(), 2u);
  EXPECT_EQ(cache->get_batch(std::vector<std::string>{"ok"}, 3)[0], vector_of(768, 4));
  EXPECT_EQ(cache->get_batch(std::vector<std::string>{"ok"}, 1)[0], vectors[0]);
  // Three texts with two embeddings: the first two are stored.
  cache->put_batch(std::vector<std::string>{"a", "b", "c"},
                   std::vector<std::vector<float>>{vector_of(384, 5), vector_of(384, 6)}, 1);
  // The entries are now ok at level 1, ok at level 3, a and b; c has no vector and is skipped.
  EXPECT_EQ(cache->count(), 4u);
}

// An overflowing daemon reply (1e300 read as a float is an infinity) or a NaN must not outlive
// the daemon's fault: such vectors are never written, and entries written before that rule read
// as misses.
TEST(EmbeddingCacheTest, VectorsWithAComponentThatIsNotFiniteAreNeitherWrittenNorServed) {
  struct Case {
    const char* label;
    float component;
  };
  const Case cases[] = {
      {"+inf", std::numeric_limits<float>::infinity()},
      {"-inf", -std::numeric_limits<float>::infinity()},
      {"nan", std::numeric_limits<float>::quiet_NaN()},
  };
  // Each non-finite value gets a fresh directory and database, so an entry from one case cannot
  // answer for another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDataDir dir;
    const auto path = dir.path() / "embedding_cache.pelm";
    auto db = pelm::Database::create(path);
    ASSERT_TRUE(db);
    // Only the last component is bad, so the check has to look at every component, not just the
    // first.
    std::vector<float> poisoned = vector_of(384, 1);
    poisoned[383] = c.component;
    // Stored raw, as a build without the rule would have stored it.
    insert_raw(*db, embedding_cache::cache_key(1, "old"), embedding_cache::encode_vector(poisoned));
    auto opened = EmbeddingCache::over(std::move(*db), path);
    ASSERT_TRUE(opened);
    const auto& cache = *opened;
    // The stored entry has the right length, yet its non-finite component makes the read a miss.
    EXPECT_FALSE(cache->get_batch(std::vector<std::string>{"old"}, 1)[0]);

    // Now the first and last components are both bad. The "fine" vector beside it in the same
    // batch is still written.
    poisoned[0] = c.component;
    cache->put_batch(std::vector<std::string>{"new", "fine"},
                     std::vector<std::vector<float>>{poisoned, vector_of(384, 2)}, 1);
    // count still includes old: it counts stored rows, not readable ones.
    EXPECT_EQ(cache->count(), 2u);  // "old" and "fine"
    auto got = cache->get_batch(std::vector<std::string>{"new", "fine"}, 1);
    EXPECT_FALSE(got[0]);
    EXPECT_EQ(got[1], vector_of(384, 2));

    // A later good reply for the same text replaces the poisoned entry.
    cache->put_batch(std::vector<std::string>{"old"}, std::vector<std::vector<float>>{vector_of(384, 3)}, 1);
    EXPECT_EQ(cache->get_batch(std::vector<std::string>{"old"}, 1)[0], vector_of(384, 3));
  }
  // The largest finite float is a value like any other.
  std::vector<float> extreme = vector_of(2, 0);
  extreme[0] = std::numeric_limits<float>::max();
  // cacheable_vector accepts the largest finite float, and that value survives an encode and
  // decode unchanged.
  EXPECT_TRUE(embedding_cache::cacheable_vector(extreme, 2));
  EXPECT_EQ(embedding_cache::decode_vector(embedding_cache::encode_vector(extreme), 2), extreme);
}

TEST(EmbeddingCacheTest, AnUnopenableTableGivesAllMissesAndOneWarning) {
  TempDataDir dir;
  auto db = pelm::Database::create(dir.path() / "embedding_cache.pelm");
  ASSERT_TRUE(db);
  // Built without its table: every read transaction finds none.
  EmbeddingCache cache(std::move(*db), dir.path() / "embedding_cache.pelm");
  // Discards earlier log lines so that only this batch's output is compared.
  LogCapture::installed().take();
  auto got = cache.get_batch(std::vector<std::string>{"a", "b", "c"}, 1);
  // Three texts give three misses yet only one warning, because the failed table open is reported
  // once per batch, not once per text.
  EXPECT_EQ(got, (std::vector<std::optional<std::vector<float>>>(3)));
  EXPECT_EQ(LogCapture::installed().take(),
            std::vector<std::string>{"WARN " + std::string(kTarget) +
                                     " Embedding cache table open failed: Table 'embedding_cache' does not exist"});
  // count reports zero rather than failing when the table is missing.
  EXPECT_EQ(cache.count(), 0u);
}

TEST(EmbeddingCacheTest, ClearRemovesEverythingAndAnEmptyClearWritesNothing) {
  auto disk = SimulatedDisk::create();
  auto db = pelm::Builder{}.create_with_backend(disk->backend());
  ASSERT_TRUE(db);
  auto cache = EmbeddingCache::over(std::move(*db), "unused");
  ASSERT_TRUE(cache);
  // Counting syncs before and after the call is how the test sees that clearing an empty cache
  // commits nothing.
  const std::uint64_t syncs = disk->calls(DiskOp::Sync);
  ASSERT_TRUE((*cache)->clear());
  EXPECT_EQ(disk->calls(DiskOp::Sync), syncs) << "an empty clear commits nothing";

  std::vector<std::string> texts = {"1", "2", "3", "4", "5"};
  (*cache)->put_batch(texts, std::vector<std::vector<float>>(5, vector_of(384, 0)), 1);
  EXPECT_EQ((*cache)->count(), 5u);
  ASSERT_TRUE((*cache)->clear());
  EXPECT_EQ((*cache)->count(), 0u);
}

TEST(EmbeddingCacheTest, AClearThatMeetsAFaultKeepsEveryEntry) {
  auto disk = SimulatedDisk::create();
  {
    auto db = pelm::Builder{}.create_with_backend(disk->backend());
    ASSERT_TRUE(db);
    auto cache = EmbeddingCache::over(std::move(*db), "unused");
    ASSERT_TRUE(cache);
    std::vector<std::string> texts = {"1", "2", "3", "4", "5"};
    (*cache)->put_batch(texts, std::vector<std::vector<float>>(5, vector_of(384, 0)), 1);
    // Every write from here on fails, so the commit of the clear cannot reach the disk.
    disk->fail_nth(DiskOp::Write, 1, /*and_after=*/true);
    auto cleared = (*cache)->clear();
    ASSERT_FALSE(cleared);
    EXPECT_NE(cleared.error().message().find("I/O error"), std::string::npos) << cleared.error().message();
    disk->clear_faults();
  }
  // A disk rebuilt from the durable contents stands for a restart. All five entries are still
  // there, so the failed clear removed nothing.
  auto after = SimulatedDisk::create(disk->durable_contents());
  auto db = pelm::Builder{}.create_with_backend(after->backend());
  ASSERT_TRUE(db);
  auto cache = EmbeddingCache::over(std::move(*db), "unused");
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)->count(), 5u);
}

TEST(EmbeddingCacheTest, AFailedCommitOfAWriteBackIsOneWarning) {
  auto disk = SimulatedDisk::create();
  auto db = pelm::Builder{}.create_with_backend(disk->backend());
  ASSERT_TRUE(db);
  auto cache = EmbeddingCache::over(std::move(*db), "unused");
  ASSERT_TRUE(cache);
  LogCapture::installed().take();
  disk->fail_nth(DiskOp::Sync, 1, /*and_after=*/true);
  (*cache)->put_batch(std::vector<std::string>{"x"}, std::vector<std::vector<float>>{vector_of(384, 0)}, 1);
  auto lines = LogCapture::installed().take();
  // The database's stop is an ERROR line of its own (storage/io_failure.h), then the warning.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("ERROR kavo_embedder_lib::storage Database \"unused\" stopped after an I/O error", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("WARN " + std::string(kTarget) + " Embedding cache commit failed: ", 0), 0u) << lines[1];
  // The failed write-back is not served afterwards: x reads as a miss.
  EXPECT_EQ((*cache)->get_batch(std::vector<std::string>{"x"}, 1)[0], std::nullopt);
  // Every later write-back is refused: its warning alone.
  (*cache)->put_batch(std::vector<std::string>{"y"}, std::vector<std::vector<float>>{vector_of(384, 0)}, 1);
  EXPECT_EQ(LogCapture::installed().take(),
            std::vector<std::string>{"WARN " + std::string(kTarget) +
                                     " Embedding cache write failed: Previous I/O error occurred. Please close and "
                                     "re-open the database."});
}

TEST(EmbeddingCacheOpen, FailuresCarryTheirContext) {
  TempDataDir dir;
  std::ofstream(dir.path() / "plain-file") << "x";
  // A regular file where a directory is needed makes creating sub fail, and the message names that
  // directory, not the database file.
  auto blocked = EmbeddingCache::open(dir.path() / "plain-file" / "sub" / "embedding_cache.pelm");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "Failed to create cache directory: " + kjson::debug_quote((dir.path() / "plain-file" / "sub").native()));

  const auto path = dir.path() / "embedding_cache.pelm";
  {
    std::ofstream(path).flush();
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // An exclusive non-blocking flock taken outside the library makes the open fail with the same
    // lock refusal as a second open would.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto locked = EmbeddingCache::open(path);
    ::close(fd);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "Failed to open embedding cache: " + kjson::debug_quote(path.native()));
    ASSERT_EQ(locked.error().causes().size(), 1u);
    EXPECT_EQ(locked.error().causes()[0], "Database already open. Cannot acquire lock.");
  }
  // Closing the descriptor released the lock, so the same path now opens.
  auto cache = open_cache(path);
  // size_bytes is the file's size on disk, and path() gives back the path passed to open.
  EXPECT_EQ(cache->size_bytes(), std::filesystem::file_size(path));
  EXPECT_EQ(cache->path(), path);
}

}  // namespace
}  // namespace kavo::storage
