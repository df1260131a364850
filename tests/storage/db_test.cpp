// The namespace document store over real files and over a simulated disk.
#include "storage/db.h"

#include <gtest/gtest.h>

#include "config.h"
#include "test_state.h"
#include "pelm/testing/simulated_disk.h"

namespace kavo::storage {
namespace {

using kavo::testing::TempDataDir;
using nlohmann::json;
using pelm::testing::DiskOp;
using pelm::testing::SimulatedDisk;

// Fills a vector with zeros and sets a single 1.0 at hot modulo dimension, so any hot index is
// valid: for dimension 384, hot 1 and hot 385 both set component 1.
std::vector<float> unit_vector(std::size_t dimension, std::size_t hot) {
  std::vector<float> v(dimension, 0.0f);
  v[hot % dimension] = 1.0f;
  return v;
}

// Owned documents and the DocWrite views over them.
struct Batch {
  struct Item {
    std::string id;
    std::string text;
    std::vector<float> vector;
    std::optional<json> metadata;
  };
  std::vector<Item> items;

  // The hot component is the item's position in the batch, so the first item added gets component
  // 0, the second gets component 1, and so on. Returns the batch so calls can chain.
  Batch& add(std::string id, std::string text, std::optional<json> metadata = std::nullopt) {
    const std::size_t hot = items.size();
    items.push_back(Item{std::move(id), std::move(text), unit_vector(384, hot), std::move(metadata)});
    return *this;
  }
  // The views do not own anything: each points into an item, with metadata as a pointer or null
  // when absent. Adding to the batch afterwards may reallocate items under the views.
  std::vector<DocWrite> views() const {
    std::vector<DocWrite> out;
    for (const auto& item : items) {
      out.push_back(DocWrite{item.id, item.text, item.vector, item.metadata ? &*item.metadata : nullptr});
    }
    return out;
  }
};

// Opens with the flag false, which gives the int8 layout the first test measures. Throws on
// failure so a test stops before it touches a missing store.
std::unique_ptr<Storage> open_store(const std::filesystem::path& dir) {
  auto store = Storage::open(dir, false);
  if (!store) throw std::runtime_error(store.error().describe());
  return std::move(*store);
}

// A failed load is a non-fatal expectation that returns an empty list, so the caller's own size
// and content checks then fail instead of the helper aborting.
std::vector<StoredDocWithMeta> load(const Storage& store) {
  auto docs = store.load_all();
  EXPECT_TRUE(docs) << (docs ? "" : docs.error().describe());
  return docs ? std::move(*docs) : std::vector<StoredDocWithMeta>{};
}

std::vector<std::string> ids_of(const std::vector<StoredDocWithMeta>& docs) {
  std::vector<std::string> ids;
  for (const auto& d : docs) ids.push_back(d.id);
  return ids;
}

TEST(StorageTest, LoadAllReturnsDocumentsInByteOrderWithVectorsAndMetadata) {
  TempDataDir dir;
  auto store = open_store(dir.path());
  Batch batch;
  batch.add("ab", "third", json{{"k", "v"}}).add("a", "second").add("B", "first", json{{"n", 1}});
  ASSERT_TRUE(store->put_batch_with_metadata(batch.views()));

  auto docs = load(*store);
  // Byte order puts "B" (0x42) before "a" (0x61), and "a" before "ab" because a prefix sorts
  // first, so the insertion order ab, a, B comes back reversed.
  EXPECT_EQ(ids_of(docs), (std::vector<std::string>{"B", "a", "ab"}));
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].text, "first");
  EXPECT_EQ(docs[0].metadata, (json{{"n", 1}}));
  EXPECT_FALSE(docs[1].metadata);
  EXPECT_EQ(docs[2].metadata, (json{{"k", "v"}}));
  for (const auto& d : docs) {
    ASSERT_TRUE(d.vector);
    EXPECT_EQ(d.vector->size(), 384u);
    EXPECT_EQ(d.vector_bytes, 4u + 384u);  // int8: scale, then one byte per component
  }
  // docs[1] is "a", the second item added, so its unit vector has its 1.0 at component 1 and reads
  // back as 1.0 within float tolerance.
  EXPECT_FLOAT_EQ((*docs[1].vector)[1], 1.0f);
}

// put_batch and put_batch_with_metadata given no metadata both remove an existing metadata row,
// and the removal lasts across closing and reopening the store.
TEST(StorageTest, MetadataDroppedByARewriteStaysDroppedAfterAReopen) {
  TempDataDir dir;
  {
    auto store = open_store(dir.path());
    Batch first;
    first.add("x", "one", json{{"a", 1}}).add("y", "two", json{{"b", 2}});
    ASSERT_TRUE(store->put_batch_with_metadata(first.views()));
    Batch plain;
    plain.add("x", "one again");
    ASSERT_TRUE(store->put_batch(plain.views()));
    Batch without;
    without.add("y", "two again");  // no metadata given
    ASSERT_TRUE(store->put_batch_with_metadata(without.views()));
  }
  // The block above closed the first store and released its file, so this open succeeds.
  auto reopened = open_store(dir.path());
  auto docs = load(*reopened);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].text, "one again");
  EXPECT_FALSE(docs[0].metadata);
  EXPECT_EQ(docs[1].text, "two again");
  EXPECT_FALSE(docs[1].metadata);
}

TEST(StorageTest, PointOperations) {
  TempDataDir dir;
  auto store = open_store(dir.path());
  Batch batch;
  batch.add("a", "alpha").add("b", "beta");
  ASSERT_TRUE(store->put_batch(batch.views()));

  EXPECT_EQ(store->get_doc("a").value(), std::optional<std::string>("alpha"));
  EXPECT_EQ(store->get_doc("never").value(), std::nullopt);
  // remove answers whether a document was there: true the first time, then false with no error
  // once it is gone.
  EXPECT_EQ(store->remove("a").value(), true);
  EXPECT_EQ(store->remove("a").value(), false);
  EXPECT_EQ(store->get_doc("a").value(), std::nullopt);

  ASSERT_TRUE(store->clear());
  EXPECT_TRUE(load(*store).empty());
  ASSERT_TRUE(store->clear());  // an empty store clears too
  // Even a cleared store keeps a non-empty file, and size_bytes is exactly the on-disk size of
  // rag.pelm.
  EXPECT_GT(store->size_bytes(), 0u);
  EXPECT_EQ(store->size_bytes(), std::filesystem::file_size(dir.path() / "rag.pelm"));
}

TEST(StorageTest, AnIdWithOnlyAVectorsRowIsNotADocument) {
  TempDataDir dir;
  const std::vector<std::uint8_t> blob(4 + 384, 0);
  {
    // Writes the tables directly, bypassing Storage, to plant a vectors row with no docs row and a
    // docs row whose metadata is not JSON.
    auto db = pelm::Database::create(dir.path() / "rag.pelm");
    ASSERT_TRUE(db);
    auto txn = db->begin_write();
    {
      auto vectors = txn->open_table(kVectorsTable);
      ASSERT_TRUE(vectors->insert("orphan", pelm::ByteView(blob)));
      auto docs = txn->open_table(kDocsTable);
      ASSERT_TRUE(docs->insert("broken-meta", "text"));
      auto meta = txn->open_table(kMetaTable);
      const std::string not_json = "{not json";
      ASSERT_TRUE(meta->insert(
          "broken-meta", pelm::ByteView(reinterpret_cast<const std::uint8_t*>(not_json.data()), not_json.size())));
    }
    ASSERT_TRUE(txn->commit());
  }
  auto store = open_store(dir.path());
  auto docs = load(*store);
  // Only a docs row makes a document. orphan, which exists only in vectors, is skipped, while
  // broken-meta loads with its bad metadata read as absent rather than failing the load.
  ASSERT_EQ(ids_of(docs), std::vector<std::string>{"broken-meta"});
  EXPECT_FALSE(docs[0].vector);    // no "vectors" row
  EXPECT_FALSE(docs[0].metadata);  // a row that is not JSON
  // remove also does not count a lone vectors row as a document.
  EXPECT_EQ(store->remove("orphan").value(), false);
}

TEST(StorageTest, ABatchWhoseCommitFailsStoresNothing) {
  // The durable_contents taken from this disk after the block are what a restart would read.
  auto disk = SimulatedDisk::create();
  {
    auto db = pelm::Builder{}.create_with_backend(disk->backend());
    ASSERT_TRUE(db);
    auto store = Storage::over(std::move(*db), "/nonexistent/rag.pelm", false);
    ASSERT_TRUE(store);
    Batch kept;
    kept.add("kept", "stays");
    ASSERT_TRUE((*store)->put_batch(kept.views()));

    // Every disk write fails from the first one on until clear_faults, so the commit of the second
    // batch cannot succeed.
    disk->fail_nth(DiskOp::Write, 1, /*and_after=*/true);
    Batch lost;
    lost.add("lost-1", "gone").add("lost-2", "gone", json{{"m", true}});
    auto failed = (*store)->put_batch_with_metadata(lost.views());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("I/O error"), std::string::npos) << failed.error().message();
    disk->clear_faults();
  }
  // What a restart finds: only the acknowledged batch.
  auto after = SimulatedDisk::create(disk->durable_contents());
  auto db = pelm::Builder{}.create_with_backend(after->backend());
  ASSERT_TRUE(db);
  auto store = Storage::over(std::move(*db), "/nonexistent/rag.pelm", false);
  ASSERT_TRUE(store);
  // Neither lost-1 nor lost-2 survives: a failed batch leaves none of its documents or metadata
  // behind.
  EXPECT_EQ(ids_of(load(**store)), std::vector<std::string>{"kept"});
}

TEST(StorageTest, WritesAfterDeletingTheFileSurviveAReopen) {
  TempDataDir dir;
  const auto path = dir.path() / "rag.pelm";
  {
    auto store = open_store(dir.path());
    Batch before;
    before.add("old", "before the delete");
    ASSERT_TRUE(store->put_batch(before.views()));
    // The store swaps its file for a fresh empty one at the same path and keeps working on it.
    ASSERT_TRUE(store->delete_database_file());
    EXPECT_TRUE(std::filesystem::exists(path));  // a fresh, empty file at the same path
    EXPECT_TRUE(load(*store).empty());
    Batch after;
    after.add("new", "after the delete");
    ASSERT_TRUE(store->put_batch(after.views()));
    ASSERT_TRUE(store->delete_database_file());  // twice in a row works too
    ASSERT_TRUE(store->put_batch(after.views()));
  }
  auto reopened = open_store(dir.path());
  auto docs = load(*reopened);
  ASSERT_EQ(ids_of(docs), std::vector<std::string>{"new"});
  EXPECT_EQ(docs[0].text, "after the delete");
}

TEST(StorageTest, AFailedReopenAfterTheDeleteFailsEveryLaterOperation) {
  TempDataDir dir;
  const auto quality_dir = dir.path() / "q1";
  std::filesystem::create_directory(quality_dir);
  auto store = open_store(quality_dir);
  // With its directory gone the fresh file cannot be created.
  std::filesystem::remove_all(quality_dir);
  // Recreating the file needs the directory. With the directory gone the reopen fails, and every
  // later call returns that same open error.
  auto deleted = store->delete_database_file();
  ASSERT_FALSE(deleted);
  const std::string expected = "Failed to open database at " + kjson::debug_quote((quality_dir / "rag.pelm").native());
  EXPECT_EQ(deleted.error().message(), expected);
  Batch batch;
  batch.add("a", "nowhere to go");
  auto write = store->put_batch(batch.views());
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), expected);
  auto read = store->get_doc("a");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), expected);
  EXPECT_FALSE(std::filesystem::exists(quality_dir));  // nothing was written anywhere
}

TEST(StorageTest, AFileThatCannotBeRemovedIsReported) {
  TempDataDir dir;
  auto store = open_store(dir.path());
  std::filesystem::remove(dir.path() / "rag.pelm");
  // A non-empty directory now sits at the file's path, so removing the file fails. The error names
  // the path and carries a single cause holding the OS error text.
  std::filesystem::create_directories(dir.path() / "rag.pelm" / "inside");
  auto deleted = store->delete_database_file();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(),
            "Failed to delete database file: " + kjson::debug_quote((dir.path() / "rag.pelm").native()));
  ASSERT_EQ(deleted.error().causes().size(), 1u);
  EXPECT_NE(deleted.error().causes()[0].find("(os error "), std::string::npos);
}

TEST(StorageTest, AFileHeldByAnotherHolderDoesNotOpen) {
  TempDataDir dir;
  auto first = open_store(dir.path());
  // The first store still holds the file, so the second open fails with the path in its message
  // and the lock refusal as its one cause.
  auto second = Storage::open(dir.path(), true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "Failed to open database at " + kjson::debug_quote((dir.path() / "rag.pelm").native()));
  ASSERT_EQ(second.error().causes().size(), 1u);
  EXPECT_EQ(second.error().causes()[0], "Database already open. Cannot acquire lock.");
}

TEST(StorageTest, HalfPrecisionStoresTwoBytesPerComponent) {
  TempDataDir dir;
  // Opening with true stores each component in two bytes with no scale prefix, so 384 components
  // take exactly 768 bytes.
  auto store = Storage::open(dir.path(), true);
  ASSERT_TRUE(store);
  Batch batch;
  batch.add("h", "half");
  ASSERT_TRUE((*store)->put_batch(batch.views()));
  auto docs = load(**store);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].vector_bytes, 2u * 384u);
  // 1.0 is exact in half precision, so exact equality holds here, unlike the tolerant int8 check
  // in the first test.
  EXPECT_EQ((*docs[0].vector)[0], 1.0f);
}

}  // namespace
}  // namespace kavo::storage
