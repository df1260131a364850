// The corpus store: open (fresh, damaged, locked, unreachable directory, foreign tables),
// batch insert with its ids and counter, range reads, and a failed insert on a simulated disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pelm/database.h"
#include "storage/corpus.h"
#include "pelm/testing/simulated_disk.h"
#include "test_files.h"

namespace kavo::storage {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using testing::LogCapture;

class CorpusStore : public ::testing::Test {
 protected:
  // Empties the process-wide log capture so a test sees only the messages its own calls log.
  void SetUp() override { LogCapture::installed().take(); }
  std::string path(const std::string& name = "data/corpus.pelm") const { return (dir_ / name).string(); }

  testing::TempDir scratch_{"kavo-corpus-store"};
  const fs::path dir_ = scratch_.path();
};

// Reads the counter table's next_id straight from the file, 0 if the key is missing. A store still
// open on the file holds its lock, so callers close theirs first.
std::uint64_t next_id(const std::string& path) {
  auto db = pelm::Database::create(path);
  EXPECT_TRUE(db.has_value());
  auto txn = db->begin_read();
  auto counter = txn->open_table<std::string_view, std::uint64_t>("counter");
  auto value = counter->get("next_id");
  return value->value_or(0);
}

std::vector<std::uint64_t> ids_of(const std::vector<QAEntry>& entries) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

TEST_F(CorpusStore, FreshOpenCreatesDirectoriesFileAndBothTables) {
  auto store = CorpusStorage::open(path("a/b/corpus.pelm"));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_TRUE(fs::exists(path("a/b/corpus.pelm")));
  EXPECT_EQ(store->count().value(), 0u);
  EXPECT_GT(store->file_size(), 0u);
  EXPECT_EQ(store->file_size(), fs::file_size(path("a/b/corpus.pelm")));
  // Both tables exist, so a reader of the bare file finds them.
  std::string p = store->path();
  // Replacing the store with an error closes it and releases the file's lock so pelm can open the
  // bare file; the path is copied out beforehand because it cannot be read afterwards.
  store = std::unexpected(Error("closed"));
  auto db = pelm::Database::create(p);
  ASSERT_TRUE(db.has_value());
  auto txn = db->begin_read();
  EXPECT_TRUE((txn->open_table<std::uint64_t, std::string_view>("qa").has_value()));
  EXPECT_TRUE((txn->open_table<std::string_view, std::uint64_t>("counter").has_value()));
}

TEST_F(CorpusStore, BatchesTakeConsecutiveIdsAndKeepTheCounter) {
  {
    auto store = CorpusStorage::open(path());
    ASSERT_TRUE(store.has_value());
    // Ids come from the counter: the first batch takes 0 to 2, the second 3 and 4, and the empty
    // batch inserts 0 and leaves the counter at 5.
    EXPECT_EQ(store->insert_batch({{"q0", "a0"}, {"q1", "a1"}, {"q2", "a2"}}).value(), 3u);
    EXPECT_EQ(store->insert_batch({{"q3", "a3"}, {"q4", "a4"}}).value(), 2u);
    EXPECT_EQ(store->insert_batch({}).value(), 0u);
    EXPECT_EQ(store->count().value(), 5u);
    auto all = store->get_range(0, 5).value();
    ASSERT_EQ(all.size(), 5u);
    for (std::uint64_t i = 0; i < 5; ++i) {
      EXPECT_EQ(all[i], (QAEntry{"q" + std::to_string(i), "a" + std::to_string(i), i}));
    }
  }
  // The inner block has closed the store, so next_id can open the file and find the counter at 5.
  EXPECT_EQ(next_id(path()), 5u);
  // Reopened, the ids continue.
  auto store = CorpusStorage::open(path());
  ASSERT_TRUE(store.has_value());
  store->insert_batch({{"q5", "a5"}}).value();
  // After reopening, the next batch gets id 5, so the counter survived the close.
  EXPECT_EQ(ids_of(store->get_range(5, 1).value()), std::vector<std::uint64_t>{5});
}

TEST_F(CorpusStore, RangeReads) {
  auto store = CorpusStorage::open(path());
  ASSERT_TRUE(store.has_value());
  store->insert_batch({{"q0", "a"}, {"q1", "a"}, {"q2", "a"}, {"q3", "a"}, {"q4", "a"}}).value();
  struct Case {
    std::uint64_t start, count;
    std::vector<std::uint64_t> ids;
  };
  // A count running past the last record is cut short, a start at or past 5 gives nothing, and
  // UINT64_MAX in either field must not wrap start + count around.
  const Case cases[] = {
      {3, 10, {3, 4}},
      {0, 5, {0, 1, 2, 3, 4}},
      {1, 2, {1, 2}},
      {5, 3, {}},
      {9, 1, {}},
      {2, 0, {}},
      {0, UINT64_MAX, {0, 1, 2, 3, 4}},  // a count past every id stops at the last record
      {UINT64_MAX, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(store->get_range(c.start, c.count).value()), c.ids) << c.start << "+" << c.count;
  }
}

TEST_F(CorpusStore, ValuesSplitAtTheFirstNul) {
  {
    auto store = CorpusStorage::open(path());
    ASSERT_TRUE(store.has_value());
    // The answer's own NUL survives, because only the first NUL in a stored value separates
    // question from answer.
    EXPECT_EQ(store->insert_batch({{"q", std::string("a\0b", 3)}, {"", ""}}).value(), 2u);
  }
  {
    // A record written without any NUL, as another writer of the file might leave it.
    auto db = pelm::Database::create(path());
    ASSERT_TRUE(db.has_value());
    auto txn = db->begin_write();
    {
      auto qa = txn->open_table<std::uint64_t, std::string_view>("qa");
      qa->insert(2, "no separator").value();
      auto counter = txn->open_table<std::string_view, std::uint64_t>("counter");
      // The counter is moved to 3 by hand so the file agrees with the three ids now in qa.
      counter->insert("next_id", 3).value();
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  auto store = CorpusStorage::open(path());
  ASSERT_TRUE(store.has_value());
  auto all = store->get_range(0, 3).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (QAEntry{"q", std::string("a\0b", 3), 0}));
  EXPECT_EQ(all[1], (QAEntry{"", "", 1}));
  // A value without any NUL reads back as a question with an empty answer.
  EXPECT_EQ(all[2], (QAEntry{"no separator", "", 2}));
}

TEST_F(CorpusStore, GarbageFileIsSetAsideAndReplaced) {
  fs::create_directories(dir_ / "data");
  // Ten thousand x bytes are not a pelm file, so open treats them as corruption; the existing
  // backup is there to show it gets replaced.
  std::ofstream(path()) << std::string(10000, 'x');
  std::ofstream(path("data/corpus.pelm.bak")) << "older copy";
  auto store = CorpusStorage::open(path());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(store->count().value(), 0u);
  std::ifstream bak(path("data/corpus.pelm.bak"));
  std::string moved((std::istreambuf_iterator<char>(bak)), std::istreambuf_iterator<char>());
  // The backup now holds the garbage file, not the older copy.
  EXPECT_EQ(moved, std::string(10000, 'x'));
  std::string quoted = "\"" + path() + "\"";
  std::string backup = "\"" + path("data/corpus.pelm.bak") + "\"";
  auto logged = LogCapture::installed().take();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], "WARN kavo_embedder_lib::storage::corpus Corpus database at " + quoted +
                           " appears corrupted (I/O error: invalid data). Backing up to " + backup +
                           " and creating fresh database.");
}

TEST_F(CorpusStore, SecondOpenOfAnOpenFileFailsAndTouchesNothing) {
  auto first = CorpusStorage::open(path());
  ASSERT_TRUE(first.has_value());
  first->insert_batch({{"q", "a"}}).value();
  auto size = fs::file_size(path());
  // The first store still holds the file's lock, so this open fails.
  auto second = CorpusStorage::open(path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Failed to open corpus database at \"" + path() + "\"");
  ASSERT_EQ(second.error().causes().size(), 1u);
  EXPECT_EQ(second.error().causes()[0], "Database already open. Cannot acquire lock.");
  // A lock failure is not taken as damage: no backup is made and the file keeps its size.
  EXPECT_FALSE(fs::exists(path("data/corpus.pelm.bak")));
  EXPECT_EQ(fs::file_size(path()), size);
  EXPECT_EQ(first->count().value(), 1u);
}

TEST_F(CorpusStore, UncreatableDirectoryGivesTheSystemText) {
  std::ofstream(dir_ / "file") << "x";
  auto store = CorpusStorage::open(path("file/sub/corpus.pelm"));
  ASSERT_FALSE(store.has_value());
  // The message is the operating system's text alone, with no corpus prefix.
  EXPECT_EQ(store.error().message(), "Not a directory (os error 20)");
}

TEST_F(CorpusStore, ForeignTableTypesFailWithoutSettingTheFileAside) {
  {
    auto db = pelm::Database::create(path("corpus.pelm"));
    ASSERT_TRUE(db.has_value());
    auto txn = db->begin_write();
    // Creates qa keyed by strings instead of u64 ids, a type the store does not accept.
    ASSERT_TRUE((txn->open_table<std::string_view, std::string_view>("qa").has_value()));
    ASSERT_TRUE(txn->commit().has_value());
  }
  auto store = CorpusStorage::open(path("corpus.pelm"));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "qa is of type Table<&str, &str>");
  // A table of the wrong types fails the open but is not taken as corruption, so the file is not
  // moved aside.
  EXPECT_FALSE(fs::exists(path("corpus.pelm.bak")));
}

TEST(CorpusBackupPath, ReplacesTheExtension) {
  EXPECT_EQ(corpus_backup_path("/d/corpus.pelm"), "/d/corpus.pelm.bak");
  EXPECT_EQ(corpus_backup_path("/d/corpus"), "/d/corpus.pelm.bak");
  // The last extension, or none, is replaced by .pelm.bak, so a.b.c becomes a.b.pelm.bak and a
  // name without one just gains it.
  EXPECT_EQ(corpus_backup_path("/d/a.b.c"), "/d/a.b.pelm.bak");
}

TEST(CorpusStoreOnDisk, FailedInsertLeavesTheStoreAsBefore) {
  auto disk = pelm::testing::SimulatedDisk::create();
  {
    auto db = pelm::Builder{}.create_with_backend(disk->backend());
    ASSERT_TRUE(db.has_value());
    auto store = CorpusStorage::attach("sim.pelm", std::move(*db));
    ASSERT_TRUE(store.has_value());
    store->insert_batch({{"q0", "a0"}, {"q1", "a1"}, {"q2", "a2"}}).value();
    // Arms a write fault so that the next batch cannot be written.
    disk->fail_nth(pelm::testing::DiskOp::Write, 1, true);
    auto failed = store->insert_batch({{"q3", "a3"}, {"q4", "a4"}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find("I/O error"), std::string::npos) << failed.error().message();
  }
  // The first store's block has ended, so a new database on the same backend sees only what
  // reached the disk.
  disk->clear_faults();
  auto db = pelm::Builder{}.create_with_backend(disk->backend());
  ASSERT_TRUE(db.has_value());
  auto store = CorpusStorage::attach("sim.pelm", std::move(*db));
  ASSERT_TRUE(store.has_value());
  // Only the first batch remains, and the next insert takes id 3, so the failed batch used up no
  // ids.
  EXPECT_EQ(store->count().value(), 3u);
  EXPECT_EQ(store->insert_batch({{"q3", "a3"}}).value(), 1u);
  EXPECT_EQ(ids_of(store->get_range(0, 10).value()), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace kavo::storage
