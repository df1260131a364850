// A store whose database stops on an I/O error: one ERROR line naming the file for the failure
// that stops it, none for the refusals after it, whichever store the database belongs to.
#include "storage/io_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kjson/quote.h"
#include "log_capture.h"
#include "no_file_growth.h"
#include "pelm/testing/simulated_disk.h"
#include "storage/corpus.h"
#include "storage/db.h"
#include "storage/embedding_cache.h"
#include "storage/kvs.h"
#include "test_files.h"

namespace kavo::storage {
namespace {

using kavo::testing::LogCapture;
using kavo::testing::NoFileGrowth;
using pelm::testing::DiskOp;
using pelm::testing::SimulatedDisk;

std::string stopped_line(const std::filesystem::path& path, std::string_view error) {
  return "ERROR kavo_embedder_lib::storage Database " + kjson::debug_quote(path.native()) +
         " stopped after an I/O error: " + std::string(error) +
         "; it refuses further work until the server is restarted after the cause is fixed";
}

// The ERROR lines logged since the last look; the embedding cache's WARN lines are its own.
std::vector<std::string> error_lines() {
  std::vector<std::string> errors;
  for (auto& line : LogCapture::installed().take()) {
    if (line.starts_with("ERROR ")) errors.push_back(std::move(line));
  }
  return errors;
}

// One store over a database: `write` makes one write of its own kind and answers whether it was
// stored. Empty when the store could not be opened.
using Write = std::function<bool()>;
using OpenStore = std::function<std::optional<Write>(pelm::Database, const std::filesystem::path&)>;

struct StoreCase {
  const char* store;
  const char* path;
  OpenStore open;
};

std::vector<StoreCase> store_cases() {
  return {
      {"documents", "/data/default/q1/rag.pelm",
       [](pelm::Database db, const std::filesystem::path& path) -> std::optional<Write> {
         auto opened = Storage::over(std::move(db), path, false);
         if (!opened) return std::nullopt;
         std::shared_ptr<Storage> store = std::move(*opened);
         return [store, n = 0]() mutable {
           const std::string id = "doc-" + std::to_string(n++);
           const std::vector<float> vector(384, 0.5f);
           const DocWrite item{id, "text", vector};
           return store->put_batch(std::span(&item, 1)).has_value();
         };
       }},
      {"key-value", "/data/default/q1/kvs.pelm",
       [](pelm::Database db, const std::filesystem::path& path) -> std::optional<Write> {
         auto opened = KvsStorage::over(std::move(db), path);
         if (!opened) return std::nullopt;
         return [kvs = *opened, n = 0]() mutable {
           // As the kvs.* handlers write: a transaction of their own on the store's database.
           auto txn = kvs->database().begin_write();
           if (!txn) return false;
           {
             auto table = txn->open_table(kKvsDataTable);
             const std::string key = "key-" + std::to_string(n++);
             const std::uint8_t value[] = {1, 2, 3};
             if (!table || !table->insert(key, pelm::ByteView(value, sizeof value))) return false;
           }
           return txn->commit().has_value();
         };
       }},
      {"embedding cache", "/data/embedding_cache.pelm",
       [](pelm::Database db, const std::filesystem::path& path) -> std::optional<Write> {
         auto opened = EmbeddingCache::over(std::move(db), path);
         if (!opened) return std::nullopt;
         return [cache = *opened, n = 0]() mutable {
           // A failed write-back is only a WARN line: stored is what reads back.
           const std::vector<std::string> texts{"text-" + std::to_string(n++)};
           cache->put_batch(texts, std::vector<std::vector<float>>{std::vector<float>(384, 0.5f)}, 1);
           return cache->get_batch(texts, 1)[0].has_value();
         };
       }},
      {"corpus", "/data/corpus.pelm",
       [](pelm::Database db, const std::filesystem::path& path) -> std::optional<Write> {
         auto opened = CorpusStorage::attach(path.native(), std::move(db));
         if (!opened) return std::nullopt;
         auto corpus = std::make_shared<CorpusStorage>(std::move(*opened));
         return [corpus] { return corpus->insert_batch({{"question", "answer"}}).has_value(); };
       }},
  };
}

TEST(StoppedDatabaseTest, TheFailureThatStopsADatabaseIsOneErrorLineNamingItsFile) {
  const pelm::IoError full = pelm::IoError::from_errno(ENOSPC);
  for (const StoreCase& c : store_cases()) {
    SCOPED_TRACE(c.store);
    auto disk = SimulatedDisk::create();
    auto db = pelm::Builder{}.create_with_backend(disk->backend());
    ASSERT_TRUE(db);
    auto write = c.open(std::move(*db), c.path);
    ASSERT_TRUE(write);
    LogCapture::installed().take();
    ASSERT_TRUE((*write)());
    EXPECT_EQ(error_lines(), std::vector<std::string>{});

    disk->fail_nth(DiskOp::Sync, 1, /*and_after=*/true, full);
    EXPECT_FALSE((*write)());
    EXPECT_EQ(error_lines(), std::vector<std::string>{stopped_line(c.path, full.to_string())});

    // Refused from now on, with the fault still there or gone: no line of their own.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE((*write)());
    disk->clear_faults();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE((*write)());
    write.reset();  // the close
    EXPECT_EQ(error_lines(), std::vector<std::string>{});
  }
}

TEST(StoppedDatabaseTest, AStoreWhoseSetupFailsReportsNoStop) {
  for (const StoreCase& c : store_cases()) {
    SCOPED_TRACE(c.store);
    auto disk = SimulatedDisk::create();
    auto db = pelm::Builder{}.create_with_backend(disk->backend());
    ASSERT_TRUE(db);
    LogCapture::installed().take();
    // The setup transaction's commit fails: that is the open's error, for its caller to report.
    disk->fail_nth(DiskOp::Sync, 1, /*and_after=*/true);
    EXPECT_FALSE(c.open(std::move(*db), c.path));
    EXPECT_EQ(error_lines(), std::vector<std::string>{});
  }
}

TEST(StoppedDatabaseTest, TheFreshFileOfADeleteIsWatchedToo) {
  kavo::testing::TempDir dir;
  auto opened = Storage::open(dir.path(), false);
  ASSERT_TRUE(opened) << opened.error().describe();
  Storage& store = **opened;
  ASSERT_TRUE(store.delete_database_file());
  LogCapture::installed().take();
  const std::vector<float> vector(384, 0.5f);
  const DocWrite item{"a", "text", vector};
  {
    NoFileGrowth blocked;
    EXPECT_FALSE(store.put_batch(std::span(&item, 1)));
  }
  EXPECT_EQ(error_lines(), std::vector<std::string>{
                               stopped_line(dir.path() / kRagFileName, pelm::IoError::from_errno(EFBIG).to_string())});
  EXPECT_FALSE(store.put_batch(std::span(&item, 1)));
  EXPECT_EQ(error_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavo::storage
