// ExtractIf: removal of the selected entries below an exclusive end key while the walk goes on
// over the tree's old pages; the pages the removals take out of the tree are released only when
// the iterator is, freed at once when written in this transaction, listed otherwise.
#include <gtest/gtest.h>

#include <functional>

#include "extract_if.h"
#include "record_types.h"
#include "tree_fixture.h"

namespace pelm::test {
namespace {

const TreeLayout kListLayout = TreeLayout::of<TransactionIdWithPagination, ByteView>();

Bytes list_key(std::uint64_t id, std::uint64_t pagination) {
  const auto k = Value<TransactionIdWithPagination>::as_bytes({id, pagination});
  return Bytes(k.begin(), k.end());
}
TransactionIdWithPagination key_of(ByteView bytes) { return *Value<TransactionIdWithPagination>::from_bytes(bytes); }

// A three-level tree of (id, pagination) keys: ids 0..79 with paginations 0..3, committed once;
// then ids 80..99 and a rewrite of every tenth committed entry in the running transaction, so
// that the walk meets committed pages and pages of this transaction.
struct ListTree {
  TreeFixture fx;
  UntypedBtreeMut tree = fx.tree(kListLayout);

  ListTree() {
    for (std::uint64_t id = 0; id < 80; ++id) {
      for (std::uint64_t p = 0; p < 4; ++p) EXPECT_TRUE(tree.insert(bv(list_key(id, p)), bv(Bytes(250, 'c'))));
    }
    fx.commit({&tree});
    tree = fx.tree(kListLayout, tree.get_root());
    for (std::uint64_t id = 80; id < 100; ++id) {
      for (std::uint64_t p = 0; p < 4; ++p) EXPECT_TRUE(tree.insert(bv(list_key(id, p)), bv(Bytes(250, 'u'))));
    }
    for (std::uint64_t id = 0; id < 80; id += 10) EXPECT_TRUE(tree.insert(bv(list_key(id, 1)), bv(Bytes(300, 'r'))));
  }

  // Runs an ExtractIf to its end and releases it; the keys it yielded, in order.
  std::vector<TransactionIdWithPagination> extract(std::uint64_t end_id, ExtractIf::Predicate predicate,
                                                   const std::function<void()>& before_release = {}) {
    std::vector<TransactionIdWithPagination> yielded;
    const Bytes end = list_key(end_id, 0);
    {
      auto extract = ExtractIf::create(tree, bv(end), std::move(predicate), fx.freed, fx.allocated, fx.mem);
      EXPECT_TRUE(extract.has_value());
      if (!extract) return yielded;
      while (auto item = extract->next()) {
        EXPECT_TRUE(item->has_value()) << item->error();
        if (!*item) break;
        const auto key = key_of((*item)->key());
        yielded.push_back(key);
        const bool rewritten = key.transaction_id < 80 && key.transaction_id % 10 == 0 && key.pagination_id == 1;
        EXPECT_EQ((*item)->value().size(), rewritten ? 300u : 250u) << "the entry as the walk read it";
      }
      if (before_release) before_release();
    }
    return yielded;
  }
};

TEST(ExtractIf, RemovesAndYieldsTheSelectedEntriesBelowTheEndKeyInOrder) {
  struct Case {
    const char* name;
    std::uint64_t end_id;
    std::function<bool(const TransactionIdWithPagination&)> select;
  };
  const std::vector<Case> cases = {
      {"every entry below id 90", 90, [](const auto&) { return true; }},
      {"odd paginations below id 60", 60, [](const auto& k) { return k.pagination_id % 2 == 1; }},
      {"an end key above every key", 1000, [](const auto&) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListTree t;
    std::vector<TransactionIdWithPagination> expected_yield;
    std::vector<Pair> expected_left;
    for (const auto& p : scan(t.tree)) {
      const auto k = key_of(bv(p.key));
      if (k.transaction_id < c.end_id && c.select(k)) {
        expected_yield.push_back(k);
      } else {
        expected_left.push_back(p);
      }
    }
    const auto yielded = t.extract(c.end_id, [&](ByteView key, ByteView) { return c.select(key_of(key)); });
    EXPECT_EQ(yielded, expected_yield);
    EXPECT_EQ(scan(t.tree), expected_left);
    EXPECT_EQ(t.tree.len(), expected_left.size());
    t.fx.expect_accounting({&t.tree});
  }
}

TEST(ExtractIf, PagesTakenOutOfTheTreeAreReleasedOnlyWithTheIterator) {
  ListTree t;
  const auto freed_before = t.fx.freed_list();
  t.fx.mem->reset_counters();
  const auto yielded = t.extract(
      90, [](ByteView, ByteView) { return true; },
      [&] {
        // While the iterator lives nothing is freed or listed, and no page was edited in place.
        EXPECT_EQ(t.fx.mem->counters().frees, 0u);
        EXPECT_EQ(t.fx.mem->counters().in_place, 0u);
        EXPECT_EQ(t.fx.freed_list(), freed_before);
      });
  EXPECT_EQ(yielded.size(), 360u);
  // Released: the pages of this transaction went back at once, the committed ones are listed.
  EXPECT_GT(t.fx.mem->counters().frees, 0u);
  EXPECT_GT(t.fx.freed_list().size(), freed_before.size());
  t.fx.expect_accounting({&t.tree});
  t.fx.commit({&t.tree});
}

TEST(ExtractIf, AnIteratorThatRemovedNothingReleasesNothing) {
  for (std::uint64_t end_id : {0, 50}) {
    ListTree t;
    const auto root = t.tree.get_root();
    const auto freed_before = t.fx.freed_list();
    t.fx.mem->reset_counters();
    const auto yielded = t.extract(end_id, [](ByteView, ByteView) { return false; });
    EXPECT_TRUE(yielded.empty());
    EXPECT_EQ(t.tree.get_root(), root);
    EXPECT_EQ(t.fx.freed_list(), freed_before);
    EXPECT_EQ(t.fx.mem->counters().frees, 0u);
    EXPECT_EQ(t.fx.mem->counters().allocations, 0u);
  }
}

}  // namespace
}  // namespace pelm::test
