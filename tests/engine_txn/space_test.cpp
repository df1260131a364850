// Space: freed pages are listed under the transaction that freed them and come back to the
// allocator once no registered snapshot can read them; a file rewritten over and over keeps its
// size, and a long-lived reader holds space until it is dropped.
#include <map>
#include <set>

#include "pelm/testing/tree_checker.h"
#include "tree_store/table_tree.h"
#include "txn_fixture.h"

namespace pelm::test {
namespace {

using ListKey = std::pair<std::uint64_t, std::uint64_t>;  // transaction id, pagination
// value_size is the stored byte size of the value, which can exceed what its pages need.
struct ListEntry {
  std::size_t value_size;
  std::vector<PageNumber> pages;
};

// Reads every entry of a freed-page list tree at the given root, keyed by transaction id and
// pagination; a missing root gives an empty map.
std::map<ListKey, ListEntry> list_entries(const std::shared_ptr<TransactionalMemory>& mem,
                                          std::optional<BtreeHeader> root) {
  std::map<ListKey, ListEntry> out;
  auto tree = UntypedBtree::create(root, TreeLayout::of<FreedTableKey, PageList>(), PageHint::None,
                                   TransactionGuard::fake(), mem);
  EXPECT_TRUE(tree);
  auto range = tree->range();
  // next() returns empty at the end of the range; each entry inside may still hold an error.
  while (auto entry = range->next()) {
    EXPECT_TRUE(*entry);
    const auto key = *Value<FreedTableKey>::from_bytes((*entry)->key());
    const auto list = *Value<PageList>::from_bytes((*entry)->value());
    ListEntry e{(*entry)->value().size(), {}};
    for (std::size_t i = 0; i < list.len(); ++i) e.pages.push_back(list.get(i));
    out.emplace(ListKey{key.transaction_id, key.pagination_id}, std::move(e));
  }
  return out;
}

std::map<ListKey, ListEntry> freed_tree(const Database& db) {
  const auto& mem = detail::Access::mem(db);
  return list_entries(mem, mem->get_freed_root());
}

// Looks a table up in the system catalog; gives nullopt if the table is missing or has no root.
std::optional<BtreeHeader> system_table_root(const Database& db, std::string_view name) {
  const auto& mem = detail::Access::mem(db);
  auto catalog = TableTree::create(mem->get_system_root(), PageHint::None, TransactionGuard::fake(), mem);
  EXPECT_TRUE(catalog);
  auto definition = catalog->get_table_untyped(name);
  EXPECT_TRUE(definition && *definition) << name;
  return (definition && *definition) ? (**definition).table_root : std::nullopt;
}

std::set<std::uint64_t> transactions_listed(const std::map<ListKey, ListEntry>& entries) {
  std::set<std::uint64_t> ids;
  for (const auto& [key, entry] : entries) ids.insert(key.first);
  return ids;
}

// Every page of the committed user catalog and of the named table.
std::set<PageNumber> committed_pages(const Database& db, std::string_view table) {
  const auto& mem = detail::Access::mem(db);
  std::set<PageNumber> pages;
  const auto data_root = mem->get_data_root();
  // Every tree page is checked for a final checksum and collected.
  auto catalog_shape = testing::check_tree(*mem, data_root, catalog_layout(), testing::ChecksumRule::AllFinal);
  EXPECT_TRUE(catalog_shape) << catalog_shape.error();
  pages.insert(catalog_shape->pages.begin(), catalog_shape->pages.end());
  auto catalog = TableTree::create(data_root, PageHint::None, TransactionGuard::fake(), mem);
  auto definition = catalog->get_table_untyped(table);
  const auto& d = **definition;
  // The layout is rebuilt from the stored widths, with keys compared as raw bytes.
  auto shape =
      testing::check_tree(*mem, d.table_root, TreeLayout{d.fixed_key_width, d.fixed_value_width, &compare_bytes},
                          testing::ChecksumRule::AllFinal);
  EXPECT_TRUE(shape) << shape.error();
  pages.insert(shape->pages.begin(), shape->pages.end());
  return pages;
}

// Rewrites the same keys each round with a letter taken from the round, so every commit replaces
// every value and frees the old pages; returns the writer's id.
std::uint64_t overwrite(const Database& db, int keys, std::size_t value_size, int round) {
  auto txn = db.begin_write();
  EXPECT_TRUE(txn);
  const std::uint64_t id = txn->id();
  {
    auto table = txn->open_table<Text, Text>("docs");
    for (int k = 0; k < keys; ++k) {
      EXPECT_TRUE(
          table->insert(fmt::format("key{:03}", k), std::string(value_size, static_cast<char>('a' + round % 26))));
    }
  }
  auto committed = txn->commit();
  EXPECT_TRUE(committed) << committed.error();
  return id;
}

using SpaceTest = TempDirTest;

TEST_F(SpaceTest, TwoThousandCommitsOverTheSameKeysKeepTheFileSize) {
  auto db = open();
  for (int round = 0; round < 10; ++round) overwrite(db, 100, 200, round);
  const auto after_ten = std::filesystem::file_size(path());
  std::uintmax_t largest = after_ten;
  for (int round = 10; round < 2000; ++round) {
    overwrite(db, 100, 200, round);
    largest = std::max(largest, std::filesystem::file_size(path()));
  }
  // Freed pages are reused, so across 1990 more commits the file grows to at most twice its size
  // after ten rounds.
  EXPECT_LE(largest, 2 * after_ten);
  // Nothing is listed but what the last commit freed.
  EXPECT_EQ(transactions_listed(freed_tree(db)).size(), 1u);
}

TEST_F(SpaceTest, ALongLivedReaderHoldsSpaceUntilItIsDropped) {
  auto db = open();
  for (int round = 0; round < 10; ++round) overwrite(db, 100, 1000, round);
  const auto after_ten = std::filesystem::file_size(path());

  auto reader = db.begin_read();
  const std::uint64_t snapshot = reader->snapshot_id();
  auto pinned = held(reader->open_table<Text, Text>("docs"));
  std::uint64_t last = 0;
  for (int round = 10; round < 310; ++round) last = overwrite(db, 100, 1000, round);
  const auto with_reader = std::filesystem::file_size(path());
  // The reader blocks reuse, so 300 commits of fresh pages more than double the file.
  EXPECT_GT(with_reader, 2 * after_ten) << "every commit's old pages are kept for the reader";
  const auto listed = transactions_listed(freed_tree(db));
  // Lists at or below the reader's snapshot are released; the oldest list kept belongs to the next
  // transaction.
  EXPECT_EQ(*listed.begin(), snapshot + 1) << "lists up to the reader's own snapshot are released";
  EXPECT_EQ(*listed.rbegin(), last);
  // The reader opened after round 9, so it still sees the letter of round 9.
  EXPECT_EQ(expect_ok(pinned->get("key000")), std::string(1000, 'a' + 9 % 26)) << "the reader's pages are intact";

  pinned.reset();
  // Assigning drops the old reader; the new one sees the last commit, so earlier lists can go.
  reader = db.begin_read();  // a new snapshot, of the last commit
  for (int round = 310; round < 400; ++round) overwrite(db, 100, 1000, round);
  EXPECT_LE(std::filesystem::file_size(path()), with_reader) << "the released pages are reused";
  EXPECT_EQ(*transactions_listed(freed_tree(db)).begin(), last + 1) << "only lists the new reader may need remain";
}

TEST_F(SpaceTest, ReleaseBoundFollowsTheOldestReader) {
  auto db = open();
  overwrite(db, 20, 100, 0);
  // This snapshot is the commit before t.
  auto older = db.begin_read();  // snapshot T - 1
  const std::uint64_t t = overwrite(db, 20, 100, 1);
  overwrite(db, 20, 100, 2);
  auto newer = db.begin_read();  // snapshot T + 1
  overwrite(db, 20, 100, 3);
  // Each list from t on holds pages the older reader can still read.
  EXPECT_EQ(transactions_listed(freed_tree(db)), (std::set<std::uint64_t>{t, t + 1, t + 2}))
      << "a reader of T - 1 keeps every list from T on";
  // Assigning an error drops the reader's transaction.
  older = std::unexpected(TransactionError(StorageError::previous_io()));
  overwrite(db, 20, 100, 4);
  EXPECT_EQ(transactions_listed(freed_tree(db)), (std::set<std::uint64_t>{t + 2, t + 3}))
      << "a reader of T + 1 needs nothing that T + 1 itself freed";
  newer = std::unexpected(TransactionError(StorageError::previous_io()));
  overwrite(db, 20, 100, 5);
  EXPECT_EQ(transactions_listed(freed_tree(db)), (std::set<std::uint64_t>{t + 4}))
      << "with no reader a commit releases every list below its own id";
}

TEST_F(SpaceTest, FreedTreeEntriesHoldTheListTailInHundreds) {
  auto db = open();
  {
    auto txn = db.begin_write();
    {
      auto table = txn->open_table<std::uint64_t, Text>("qa");
      // One pair per leaf: each value is over half a page.
      for (std::uint64_t k = 0; k < 260; ++k) ASSERT_TRUE(table->insert(k, std::string(2100, 'x')));
    }
    ASSERT_TRUE(txn->commit());
  }
  const std::set<PageNumber> old_pages = [&] {
    const auto& mem = detail::Access::mem(db);
    std::set<PageNumber> pages;
    auto catalog_shape =
        testing::check_tree(*mem, mem->get_data_root(), catalog_layout(), testing::ChecksumRule::AllFinal);
    pages.insert(catalog_shape->pages.begin(), catalog_shape->pages.end());
    auto catalog = TableTree::create(mem->get_data_root(), PageHint::None, TransactionGuard::fake(), mem);
    auto definition = catalog->get_table(std::string_view("qa"), detail::TableTypes::of<std::uint64_t, Text>());
    auto shape = testing::check_tree(*mem, (**definition).table_root, TreeLayout::of<std::uint64_t, Text>(),
                                     testing::ChecksumRule::AllFinal);
    EXPECT_EQ(shape->leaves, 260u);
    pages.insert(shape->pages.begin(), shape->pages.end());
    return pages;
  }();
  // Besides the 260 leaves, branch and catalog pages are counted.
  ASSERT_GT(old_pages.size(), 260u);

  std::uint64_t t = 0;
  {
    auto txn = db.begin_write();
    t = txn->id();
    {
      auto table = txn->open_table<std::uint64_t, Text>("qa");
      for (std::uint64_t k = 0; k < 260; ++k) ASSERT_EQ(table->remove(k), true);
    }
    ASSERT_TRUE(txn->commit());
  }
  const auto entries = freed_tree(db);
  std::vector<PageNumber> listed;
  std::size_t expected_pagination = 0;
  for (const auto& [key, entry] : entries) {
    ASSERT_EQ(key.first, t);
    EXPECT_EQ(key.second, expected_pagination++);
    // Every entry is 802 bytes, the last, shorter list included.
    EXPECT_EQ(entry.value_size, 802u) << "every value is reserved whole";
    EXPECT_LE(entry.pages.size(), 100u);
    listed.insert(listed.end(), entry.pages.begin(), entry.pages.end());
  }
  const std::size_t n = old_pages.size();
  // Example: n = 265 would give 3 entries of 100, 100 and 65 pages.
  ASSERT_EQ(entries.size(), (n + 99) / 100);
  EXPECT_EQ(entries.begin()->second.pages.size(), 100u);
  EXPECT_EQ(entries.rbegin()->second.pages.size(), n - 100 * (entries.size() - 1));
  EXPECT_EQ(std::set<PageNumber>(listed.begin(), listed.end()), old_pages)
      << "exactly the pages of the old table and catalog, each once";
  EXPECT_EQ(listed.size(), n);
}

TEST_F(SpaceTest, VersionThreeFilesListFreedPagesInSystemTables) {
  auto disk = testing::SimulatedDisk::create();
  Builder builder;
  builder.create_format3 = true;
  auto db = builder.create_with_backend(disk->backend());
  ASSERT_TRUE(db) << db.error();
  const auto& mem = detail::Access::mem(*db);
  ASSERT_EQ(mem->file_format_version(), 3);
  overwrite(*db, 50, 300, 0);
  const auto old_pages = committed_pages(*db, "docs");
  const std::uint64_t t = overwrite(*db, 50, 300, 1);

  auto unreachable = list_entries(mem, system_table_root(*db, "data_pages_unreachable"));
  std::set<PageNumber> listed;
  for (const auto& [key, entry] : unreachable) {
    EXPECT_EQ(key.first, t);
    // Every entry here is 3202 bytes, whatever its page count.
    EXPECT_EQ(entry.value_size, 3202u);
    listed.insert(entry.pages.begin(), entry.pages.end());
  }
  EXPECT_EQ(listed, old_pages) << "the user pages the transaction made unreachable";
  EXPECT_FALSE(mem->get_freed_root()) << "a version-3 file keeps no freed tree";
  // Without a savepoint this table is left with no root.
  EXPECT_FALSE(system_table_root(*db, "data_pages_allocated")) << "no savepoint: the allocation records are trimmed";

  const std::uint64_t next = overwrite(*db, 50, 300, 2);
  unreachable = list_entries(mem, system_table_root(*db, "data_pages_unreachable"));
  EXPECT_EQ(transactions_listed(unreachable), (std::set<std::uint64_t>{next}));
  EXPECT_TRUE(transactions_listed(list_entries(mem, system_table_root(*db, "system_pages_unreachable"))).empty())
      << "without a savepoint the system pages are freed right after the commit";

  for (int round = 3; round < 200; ++round) overwrite(*db, 50, 300, round);
  auto snapshot = db->begin_read();
  auto docs = snapshot->open_table<Text, Text>("docs");
  EXPECT_EQ(docs->len(), 50u);
  // Round 199 writes the letter 'a' + 199 % 26, which is 'r'.
  EXPECT_EQ(expect_ok(docs->get("key049")), std::string(300, static_cast<char>('a' + 199 % 26)));
}

}  // namespace
}  // namespace pelm::test
