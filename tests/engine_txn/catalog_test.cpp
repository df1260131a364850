// The table catalog over the fake page store: staged roots and their flush, checksum
// verification, table removal, the in-place system-table writes, and stored multimap tables.
#include <gtest/gtest.h>

#include <set>

#include "multimap_table.h"
#include "pelm/testing/fake_transactional_memory.h"
#include "pelm/testing/tree_checker.h"
#include "tree_store/leaf_page.h"
#include "tree_store/table_tree.h"
#include "tree_store/table_tree_base.h"

namespace pelm {
namespace {

using testing::FakeTransactionalMemory;
using Bytes = std::vector<std::uint8_t>;

// Key and value types of a Table<u64, &str>; used as the default for Catalog::table and for most
// catalog opens below.
const auto kU64Str = detail::TableTypes::of<std::uint64_t, std::string_view>();

// Encodes a table name as a catalog key, the way string keys are stored.
ByteView name_bytes(std::string_view s) { return Value<std::string_view>::as_bytes(s); }

// One write transaction's worth of shared state over the fake store, with a fake commit.
struct Catalog {
  // mem, freed and allocated are shared by the catalog tree and every data tree made by table();
  // freed gathers the pages given up in the current transaction until commit hands them to mem.
  std::shared_ptr<FakeTransactionalMemory> mem = FakeTransactionalMemory::create();
  std::shared_ptr<FreedPagesList> freed = std::make_shared<FreedPagesList>();
  std::shared_ptr<AllocatedPagesTracker> allocated =
      std::make_shared<AllocatedPagesTracker>(PageTrackerPolicy::ignore());
  // Held in an optional so commit can drop the tree and build a new one over the committed root.
  std::optional<TableTreeMut> tree;

  // A null root gives an empty catalog.
  Catalog() { tree.emplace(std::nullopt, nullptr, mem, freed, allocated); }

  // Builds a data tree on the same store, with its layout taken from types; pass nullopt for a
  // new, empty table.
  UntypedBtreeMut table(std::optional<BtreeHeader> root, const detail::TableTypes& types = kU64Str) {
    return UntypedBtreeMut(root, TreeLayout{types.key_width, types.value_width, types.key_compare}, nullptr, mem, freed,
                           allocated);
  }

  // Commits the catalog (its root's checksum computed) and starts the next transaction over it.
  void commit() {
    // Computes the pending checksums of the catalog's dirty pages and yields its root header; this
    // runs before mem->commit, so committed pages carry final checksums.
    auto root = tree->finalize_dirty_checksums();
    ASSERT_TRUE(root) << root.error();
    mem->commit();
    // std::exchange empties the freed list while handing its pages to the store, so the next
    // transaction starts with nothing listed.
    mem->release_committed(std::exchange(*freed->lock(), {}));
    // The old tree is dropped before a new one is built over the committed root.
    tree.reset();
    tree.emplace(*root, nullptr, mem, freed, allocated);
  }

  // Reads a table's stored record through lookup_table_untyped; the test fails if the lookup
  // errors or finds no table.
  InternalTableDefinition stored(std::string_view name) {
    auto found = tree->lookup_table_untyped(name);
    EXPECT_TRUE(found && *found) << name;
    return **found;
  }
};

// Inserts keys 0 to rows - 1, each with a 200-byte value of one letter ('a' + k % 26, so k = 27
// gives 'b'); the large values make a few hundred rows span several pages.
std::optional<BtreeHeader> fill(UntypedBtreeMut& table, std::uint64_t rows) {
  for (std::uint64_t k = 0; k < rows; ++k) {
    const auto key = Value<std::uint64_t>::as_bytes(k);
    const std::string value(200, static_cast<char>('a' + k % 26));
    EXPECT_TRUE(table.insert(ByteView(key), Value<std::string_view>::as_bytes(value)));
  }
  return table.get_root();
}

TEST(CatalogTest, AnOpenCreatesTheDefinitionAtOnceAndTypeChecksLaterOpens) {
  Catalog c;
  auto created = c.tree->open_or_create_table("qa", kU64Str);
  ASSERT_TRUE(created);
  // The encoded record of a new Table<u64, &str> is expected to be 73 bytes.
  EXPECT_EQ(created->as_bytes().size(), 73u);
  auto again = c.tree->open_or_create_table("qa", kU64Str);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);
  // Reopening under another key type fails, and the error names the type already stored.
  auto mismatch = c.tree->open_or_create_table("qa", detail::TableTypes::of<std::string_view, std::string_view>());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "qa is of type Table<u64, &str>");
}

TEST(CatalogTest, FlushWritesChangedRootsOnlyWithTheirChecksums) {
  Catalog c;
  ASSERT_TRUE(c.tree->open_or_create_table("changed", kU64Str));
  ASSERT_TRUE(c.tree->open_or_create_table("empty", kU64Str));
  // Both records are committed before any root is staged, so the flush's rewrites can be counted
  // apart.
  c.commit();
  const Bytes empty_record = c.stored("empty").as_bytes();

  auto table = c.table(std::nullopt);
  const auto root = fill(table, 100);
  ASSERT_TRUE(root);
  // A freshly built tree's root still carries PENDING_CHECKSUM.
  EXPECT_EQ(root->checksum, PENDING_CHECKSUM);
  c.tree->stage_update_table_root("changed", root, root->length);
  // Staging nullopt and 0 for "empty" matches its stored record, so the flush may skip it; the
  // single allocation and the unchanged bytes check that it does.
  c.tree->stage_update_table_root("empty", std::nullopt, 0);  // opened and released unchanged
  // Resets counters so only the flush's allocations are counted.
  c.mem->reset_counters();
  ASSERT_TRUE(c.tree->flush_table_root_updates());
  EXPECT_FALSE(c.tree->has_pending_updates());
  EXPECT_EQ(c.mem->counters().allocations, 1u) << "one catalog leaf rewritten for the changed table only";

  const auto stored = c.stored("changed");
  ASSERT_TRUE(stored.table_root);
  EXPECT_EQ(stored.table_length, 100u);
  EXPECT_NE(stored.table_root->checksum, PENDING_CHECKSUM);
  EXPECT_EQ(c.stored("empty").as_bytes(), empty_record);
  c.commit();
  auto verified = c.tree->verify_checksums();
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);
  // AllFinal requires every page of the table to carry a final checksum after the flush and
  // commit.
  auto shape = testing::check_tree(*c.mem, stored.table_root, TreeLayout::of<std::uint64_t, std::string_view>(),
                                   testing::ChecksumRule::AllFinal);
  EXPECT_TRUE(shape) << shape.error();
}

TEST(CatalogTest, LookupsSeeStagedRootsBeforeTheFlush) {
  Catalog c;
  ASSERT_TRUE(c.tree->open_or_create_table("qa", kU64Str));
  auto table = c.table(std::nullopt);
  const auto root = fill(table, 3);
  c.tree->stage_update_table_root("qa", root, 3);
  // lookup_table returns the staged root and length although nothing has been written yet.
  auto seen = c.tree->lookup_table("qa", kU64Str);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->table_root, root);
  EXPECT_EQ((*seen)->table_length, 3u);
  // The stored record is unchanged until the flush.
  auto raw = c.tree->root();
  // A read-only view over the same catalog root shows the stored record still has no root.
  auto view = TableTree::create(raw, PageHint::None, nullptr, c.mem);
  auto stored = view->get_table_untyped("qa");
  EXPECT_FALSE((*stored)->table_root);
  // A second stage for the same name replaces the first entry rather than adding one.
  c.tree->stage_update_table_root("qa", std::nullopt, 0);  // a later release replaces the entry
  EXPECT_FALSE((*c.tree->lookup_table("qa", kU64Str))->table_root);
  // Drops staged entries without writing them.
  c.tree->clear_root_updates_and_close();
  EXPECT_FALSE(c.tree->has_pending_updates());
}

TEST(CatalogTest, VerificationFindsAChangedValueByte) {
  Catalog c;
  ASSERT_TRUE(c.tree->open_or_create_table("qa", kU64Str));
  ASSERT_TRUE(c.tree->open_or_create_table("never_written", kU64Str));
  auto table = c.table(std::nullopt);
  const auto root = fill(table, 5);
  c.tree->stage_update_table_root("qa", root, 5);
  ASSERT_TRUE(c.tree->flush_table_root_updates());
  c.commit();
  EXPECT_EQ(c.tree->verify_checksums(), true);
  const PageNumber leaf = c.stored("qa").table_root->root;
  auto& bytes = c.mem->raw_bytes(leaf);
  // Flipping one bit changes the leaf's checksum; verify_checksums then returns false, not an
  // error.
  bytes[bytes.size() / 4] ^= 0x01;  // inside the values of the one leaf
  EXPECT_EQ(c.tree->verify_checksums(), false);
}

TEST(CatalogTest, RemovingATableListsEveryPageAndDropsItsStagedRoot) {
  Catalog c;
  ASSERT_TRUE(c.tree->open_or_create_table("big", kU64Str));
  auto table = c.table(std::nullopt);
  // 400 rows of 200-byte values give a tree with branch pages, as asserted below.
  const auto root = fill(table, 400);
  c.tree->stage_update_table_root("big", root, 400);
  ASSERT_TRUE(c.tree->flush_table_root_updates());
  c.commit();
  const auto stored = c.stored("big");
  auto shape = testing::check_tree(*c.mem, stored.table_root, TreeLayout::of<std::uint64_t, std::string_view>(),
                                   testing::ChecksumRule::AllFinal);
  ASSERT_TRUE(shape);
  ASSERT_GT(shape->branches, 0u);
  // The catalog's own pages are listed too, since removing a record rewrites the catalog and frees
  // its old pages.
  auto catalog_shape = testing::check_tree(*c.mem, c.tree->root(), catalog_layout(), testing::ChecksumRule::AllFinal);

  // Removing an unknown table returns false and lists no pages.
  EXPECT_EQ(c.tree->remove_table("absent"), false);
  EXPECT_TRUE(c.freed->lock()->empty());

  // The staged entry must go with the table, so has_pending_updates is false afterwards.
  c.tree->stage_update_table_root("big", stored.table_root, 400);
  ASSERT_EQ(c.tree->remove_table("big"), true);
  EXPECT_FALSE(c.tree->has_pending_updates());
  // Expected freed pages: every page of the table plus every old catalog page; the size check also
  // catches a page listed twice.
  std::set<PageNumber> expected(shape->pages.begin(), shape->pages.end());
  expected.insert(catalog_shape->pages.begin(), catalog_shape->pages.end());
  const auto listed = *c.freed->lock();
  EXPECT_EQ(std::set<PageNumber>(listed.begin(), listed.end()), expected);
  EXPECT_EQ(listed.size(), expected.size());
  auto gone = c.tree->lookup_table_untyped("big");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(CatalogTest, FilledSystemTablesChangeTheCatalogInPlace) {
  Catalog c;
  const auto types = detail::TableTypes::of<std::uint64_t, ByteView>();
  // create_filled_table fills a new tree through the callback and stores its record with root,
  // length and a final checksum, with no separate flush.
  ASSERT_TRUE(c.tree->create_filled_table("filled", types, [&](UntypedBtreeMut& t) -> StorageResult<void> {
    for (std::uint64_t k = 0; k < 3; ++k) {
      const auto key = Value<std::uint64_t>::as_bytes(k);
      if (auto r = t.insert(ByteView(key), ByteView(key)); !r) return std::unexpected(r.error());
    }
    return {};
  }));
  auto filled = c.stored("filled");
  ASSERT_TRUE(filled.table_root);
  EXPECT_EQ(filled.table_length, 3u);
  EXPECT_NE(filled.table_root->checksum, PENDING_CHECKSUM);
  c.commit();

  c.mem->reset_counters();
  // Set inside the callback right after the insert, so any allocation made while writing the
  // catalog shows as a difference afterwards.
  std::uint64_t allocations_after_fill = 0;
  ASSERT_TRUE(c.tree->extend_table_in_place("filled", types, [&](UntypedBtreeMut& t) -> StorageResult<void> {
    const auto key = Value<std::uint64_t>::as_bytes(9);
    auto r = t.insert(ByteView(key), ByteView(key));
    allocations_after_fill = c.mem->counters().allocations;
    if (!r) return std::unexpected(r.error());
    return {};
  }));
  EXPECT_EQ(c.mem->counters().allocations, allocations_after_fill) << "nothing allocated after the fill";
  EXPECT_EQ(c.stored("filled").table_length, 4u);
  c.commit();
  EXPECT_EQ(c.tree->verify_checksums(), true);
}

TEST(CatalogTest, AnUndecodableRecordIsReportedAsCorruption) {
  struct Case {
    std::uint8_t kind;
    const char* message;
  };
  // Each case overwrites the record's first byte; kinds 1 and 2 fail on an assertion, kind 5 gives
  // the plain malformed message.
  const std::vector<Case> cases = {
      {1, "DB corrupted: Table definition of 'qa' is malformed: assertion failed: !legacy"},
      {2, "DB corrupted: Table definition of 'qa' is malformed: assertion failed: !legacy"},
      {5, "DB corrupted: Table definition of 'qa' is malformed"},
  };
  for (const auto& c : cases) {
    Catalog cat;
    // Builds a valid record, then overwrites its first byte.
    Bytes record = InternalTableDefinition::make(TableKind::Plain, std::nullopt, 0, kU64Str).as_bytes();
    record[0] = c.kind;
    // The catalog is written by hand so the bad record gets in without passing through
    // open_or_create_table.
    auto written = UntypedBtreeMut(std::nullopt, catalog_layout(), nullptr, cat.mem, cat.freed, cat.allocated);
    ASSERT_TRUE(written.insert(name_bytes("qa"), ByteView(record)));
    cat.tree.reset();
    cat.tree.emplace(written.get_root(), nullptr, cat.mem, cat.freed, cat.allocated);
    auto untyped = cat.tree->lookup_table_untyped("qa");
    auto typed = cat.tree->lookup_table("qa", kU64Str);
    auto opened = cat.tree->open_or_create_table("qa", kU64Str);
    // All three lookups must fail with the same message, and after commit verify_checksums reports
    // it as an error too.
    ASSERT_FALSE(untyped || typed || opened) << int(c.kind);
    for (const auto& error : {untyped.error(), typed.error(), opened.error()}) EXPECT_EQ(error.to_string(), c.message);
    cat.commit();
    auto verified = cat.tree->verify_checksums();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().to_string(), c.message);
  }
}

TEST(CatalogDeathTest, BrokenCatalogRulesAreFatal) {
  // The threadsafe style re-runs the test binary for each death check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Catalog c;
  ASSERT_TRUE(c.tree->open_or_create_table("qa", kU64Str));
  // With an update staged, both verify_checksums and create_filled_table abort.
  c.tree->stage_update_table_root("qa", std::nullopt, 0);
  EXPECT_DEATH((void)c.tree->verify_checksums(), "assertion failed: self.pending_table_updates.is_empty\\(\\)");
  EXPECT_DEATH((void)c.tree->create_filled_table("x", kU64Str, [](UntypedBtreeMut&) { return StorageResult<void>(); }),
               "assertion failed: self.pending_table_updates.is_empty\\(\\)");
  c.tree->clear_root_updates_and_close();
  // After clearing, creating a filled table under an existing name aborts.
  EXPECT_DEATH((void)c.tree->create_filled_table("qa", kU64Str, [](UntypedBtreeMut&) { return StorageResult<void>(); }),
               "assertion failed: self.tree.get\\(&name\\)\\?.is_none\\(\\)");
  // A second clear aborts, the page tracker having closed on the first.
  EXPECT_DEATH(c.tree->clear_root_updates_and_close(), "Page tracker is closed");
  // Staging a name that is not in the catalog is accepted; the abort comes only at the flush.
  c.tree->stage_update_table_root("never_opened", std::nullopt, 1);
  EXPECT_DEATH((void)c.tree->flush_table_root_updates(), "staged table 'never_opened' is missing from its catalog");
}

// ---- stored multimap tables ----

// A multimap table u64 -> set of u64, built by hand: key 1 holds its values inline, keys 2 and 3
// in value subtrees.
struct Multimap {
  Catalog c;
  Width value_width = 8;
  // Headers of the value subtrees in build order, for keys 2 and 3; main_root is the main tree's
  // root.
  std::vector<BtreeHeader> subtrees;
  std::optional<BtreeHeader> main_root;

  void build(std::uint64_t subtree_values) {
    InternalTableDefinition d = InternalTableDefinition::make(TableKind::Multimap, std::nullopt, 0,
                                                              detail::TableTypes::of<std::uint64_t, std::uint64_t>());
    // The record is marked with a fixed value width of 8.
    d.fixed_value_width = value_width;
    const auto record = d.as_bytes();
    // Main tree: 8-byte u64 keys, collection values of variable width.
    auto main = UntypedBtreeMut(std::nullopt, TreeLayout{8, std::nullopt, &Key<std::uint64_t>::compare}, nullptr, c.mem,
                                c.freed, c.allocated);
    // An inline collection: the INLINE tag followed by the value bytes.
    const Bytes inline_value = {DynamicCollection::INLINE, 1, 2, 3};
    const auto k1 = Value<std::uint64_t>::as_bytes(1);
    ASSERT_TRUE(main.insert(ByteView(k1), ByteView(inline_value.data(), inline_value.size())));
    for (std::uint64_t key = 2; key <= 3; ++key) {
      // Each value subtree keys on the 8-byte values and stores zero-width values, so every insert
      // passes an empty view.
      auto subtree = UntypedBtreeMut(std::nullopt, TreeLayout{value_width, 0, &Key<std::uint64_t>::compare}, nullptr,
                                     c.mem, c.freed, c.allocated);
      for (std::uint64_t v = 0; v < subtree_values; ++v) {
        // key * 100000 + v keeps the two subtrees' values apart, e.g. key 3 with v = 5 gives
        // 300005.
        const auto value_key = Value<std::uint64_t>::as_bytes(key * 100000 + v);
        ASSERT_TRUE(subtree.insert(ByteView(value_key), ByteView()));
      }
      subtrees.push_back(*subtree.get_root());
      // Stores the subtree's header, checksum still pending, as key's collection value.
      const auto collection = DynamicCollection::make_subtree_data(*subtree.get_root());
      const auto k = Value<std::uint64_t>::as_bytes(key);
      ASSERT_TRUE(main.insert(ByteView(k), ByteView(collection)));
    }
    main_root = main.get_root();
    // Stored as a multimap definition, with the main tree's root staged as a release would.
    auto written = UntypedBtreeMut(std::nullopt, catalog_layout(), nullptr, c.mem, c.freed, c.allocated);
    ASSERT_TRUE(written.insert(name_bytes("multi"), ByteView(record)));
    c.tree.reset();
    c.tree.emplace(written.get_root(), nullptr, c.mem, c.freed, c.allocated);
    c.tree->stage_update_table_root("multi", main_root, 3);
  }
};

TEST(MultimapTest, TheCommitPassFinalizesSubtreesAndRewritesTheirCollections) {
  Multimap m;
  m.build(300);  // subtrees of several pages
  ASSERT_TRUE(m.c.tree->flush_table_root_updates());
  m.c.commit();
  // Reads the raw catalog record, bypassing the typed lookups that refuse multimap tables.
  auto raw = UntypedBtree::create(m.c.tree->root(), catalog_layout(), PageHint::None, nullptr, m.c.mem);
  auto record = raw->get(name_bytes("multi"));
  ASSERT_TRUE(record && *record);
  const auto stored = InternalTableDefinition::from_bytes((*record)->bytes());
  ASSERT_TRUE(stored && stored->table_root);
  EXPECT_EQ(stored->table_kind, TableKind::Multimap);

  // Every collection now holds its subtree's real checksum.
  auto leaf = m.c.mem->get_page(stored->table_root->root);
  // Reads the subtree headers out of the main leaf's collections; key 1 is inline, so only keys 2
  // and 3 yield one.
  auto subtree_roots = multimap_table::parse_subtree_roots(*leaf, 8);
  ASSERT_TRUE(subtree_roots);
  ASSERT_EQ(subtree_roots->size(), 2u);
  for (const auto& subtree : *subtree_roots) {
    EXPECT_NE(subtree.checksum, PENDING_CHECKSUM);
    EXPECT_EQ(subtree.length, 300u);
  }
  EXPECT_EQ(m.c.tree->verify_checksums(), true);

  // A flipped byte in a subtree page is found through its collection's checksum.
  auto& bytes = m.c.mem->raw_bytes((*subtree_roots)[1].root);
  // Flipping a bit in the second subtree's root page must fail verification through the checksum
  // in its collection.
  bytes[100] ^= 0x40;
  EXPECT_EQ(m.c.tree->verify_checksums(), false);
}

TEST(MultimapTest, CollectionsOfCommittedSubtreesKeepTheirBytes) {
  Multimap m;
  m.build(300);
  ASSERT_TRUE(m.c.tree->flush_table_root_updates());
  m.c.commit();
  // The stored record, read past the plain-table checks.
  auto stored_root = [&]() -> std::optional<BtreeHeader> {
    auto raw = UntypedBtree::create(m.c.tree->root(), catalog_layout(), PageHint::None, nullptr, m.c.mem);
    auto record = raw->get(name_bytes("multi"));
    EXPECT_TRUE(record && *record);
    // Decodes the record directly and returns only its table root.
    return InternalTableDefinition::from_bytes((*record)->bytes())->table_root;
  };
  const auto committed = stored_root();
  ASSERT_TRUE(committed);
  // Starts at entry 1 to skip key 1's inline collection, leaving the subtree collections of keys 2
  // and 3.
  auto collections = [&](PageNumber leaf) {
    std::vector<Bytes> out;
    auto page = m.c.mem->get_page(leaf);
    // Leaf accessor for 8-byte keys and variable-width values.
    const LeafAccessor accessor(page->memory(), 8, std::nullopt);
    for (std::size_t i = 1; i < accessor.num_pairs(); ++i) {
      const auto value = accessor.entry(i)->value;
      out.emplace_back(value.begin(), value.end());
    }
    return out;
  };
  const auto before = collections(committed->root);

  // A later transaction changes only the inline collection: the main leaf is written anew, the
  // value subtrees stay committed.
  auto main = UntypedBtreeMut(committed, TreeLayout{8, std::nullopt, &Key<std::uint64_t>::compare}, nullptr, m.c.mem,
                              m.c.freed, m.c.allocated);
  const Bytes inline_value = {DynamicCollection::INLINE, 9, 9};
  const auto k1 = Value<std::uint64_t>::as_bytes(1);
  ASSERT_TRUE(main.insert(ByteView(k1), ByteView(inline_value.data(), inline_value.size())));
  m.c.tree->stage_update_table_root("multi", main.get_root(), 3);
  m.c.mem->reset_counters();
  ASSERT_TRUE(m.c.tree->flush_table_root_updates());

  const auto flushed = stored_root();
  ASSERT_TRUE(flushed);
  // The main leaf is rewritten to a new page and its root gets a final checksum.
  EXPECT_NE(flushed->root, committed->root);
  EXPECT_NE(flushed->checksum, PENDING_CHECKSUM);
  EXPECT_EQ(collections(flushed->root), before) << "the 33 bytes of each committed subtree's collection";
  // The value subtrees stay in committed pages; the flush copied none of them.
  for (const auto& subtree : m.subtrees) EXPECT_FALSE(m.c.mem->uncommitted(subtree.root));
  m.c.commit();
  EXPECT_EQ(m.c.tree->verify_checksums(), true);
}

TEST(MultimapTest, PageVisitsFollowEachLeafWithItsSubtrees) {
  Multimap m;
  m.build(2);  // one-page subtrees
  std::vector<std::vector<PageNumber>> paths;
  // Walks the main tree with 8-byte keys and 8-byte values, recording the page path of each visit.
  ASSERT_TRUE(multimap_table::visit_pages(*m.c.mem, m.main_root->root, 8, 8, [&](const PagePath& path) {
    paths.push_back(path.pages());
    return StorageResult<void>();
  }));
  // Main leaf alone first, then the leaf followed by each subtree root in key order.
  const std::vector<std::vector<PageNumber>> expected = {
      {m.main_root->root},
      {m.main_root->root, m.subtrees[0].root},
      {m.main_root->root, m.subtrees[1].root},
  };
  EXPECT_EQ(paths, expected);
}

TEST(MultimapTest, AStoredMultimapTableIsNotOpenedAsAPlainOne) {
  Multimap m;
  m.build(2);
  // A typed lookup of a stored multimap table fails with an error naming its kind.
  auto opened = m.c.tree->lookup_table("multi", detail::TableTypes::of<std::uint64_t, std::uint64_t>());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "multi is a multimap table");
}

}  // namespace
}  // namespace pelm
