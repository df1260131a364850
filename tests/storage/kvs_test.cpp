// The key-value store's open.
#include "storage/kvs.h"

#include <gtest/gtest.h>

#include "kjson/quote.h"
#include "test_state.h"

namespace kavo::storage {
namespace {

using kavo::testing::TempDataDir;

TEST(KvsStorageTest, OpenCreatesBothTablesEmpty) {
  TempDataDir dir;
  const auto path = dir.path() / "kvs.pelm";
  {
    auto kvs = KvsStorage::open(path);
    ASSERT_TRUE(kvs) << kvs.error().describe();
    EXPECT_EQ((*kvs)->path(), path);
  }
  // The store closed at the end of the block above, so this raw open succeeds. Both tables must
  // already exist, each with zero rows.
  auto db = pelm::Database::create(path);
  ASSERT_TRUE(db);
  auto txn = db->begin_read();
  ASSERT_TRUE(txn);
  for (auto definition : {kKvsDataTable, kKvsMetaTable}) {
    auto table = txn->open_table(definition);
    ASSERT_TRUE(table) << definition.name;
    EXPECT_EQ(table->len(), 0u);
  }
}

TEST(KvsStorageTest, AHeldFileFailsWithItsPath) {
  TempDataDir dir;
  const auto path = dir.path() / "kvs.pelm";
  auto held = pelm::Database::create(path);
  ASSERT_TRUE(held);
  // The raw database still holds the file, so the open fails. The message names the path, and the
  // single cause is the lock refusal.
  auto kvs = KvsStorage::open(path);
  ASSERT_FALSE(kvs);
  EXPECT_EQ(kvs.error().message(), "Failed to open KVS database at " + kjson::debug_quote(path.native()));
  ASSERT_EQ(kvs.error().causes().size(), 1u);
  EXPECT_EQ(kvs.error().causes()[0], "Database already open. Cannot acquire lock.");
}

}  // namespace
}  // namespace kavo::storage
