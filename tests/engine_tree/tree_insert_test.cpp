// Copy-on-write insert: which path runs (in place, rebuild, split, one-pair rule), what becomes of
// the old page, and what the replaced value's guard holds.
#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace pelm::test {
namespace {

// Exercises copy-on-write insert through a TreeFixture. Each test builds a tree, either by inserts
// or by hand with build_leaf and build_branch, and sometimes commits it and reopens it from the
// committed header. It then resets the memory counters and performs the insert under test.
// Afterwards it checks the root header, the allocation, free and in-place counters, the fixture's
// freed list, and the guard returned for a replaced value. Most tests end with the fixture's page
// accounting check over the tree.
const TreeLayout kU64Bytes = TreeLayout::of<std::uint64_t, ByteView>();
const TreeLayout kBytesBytes = TreeLayout::of<ByteView, ByteView>();
const TreeLayout kU64U64 = TreeLayout::of<std::uint64_t, std::uint64_t>();

// Fetches page p with no hint and dereferences the result unchecked, so only pass pages the tree
// currently holds.
PageRef page(TreeFixture& fx, PageNumber p) { return *fx.mem->get_page_extended(p, PageHint::None); }

// ASSERT_TRUE inside a void helper returns from the helper only, not from the test. A failed
// insert is reported with its error, but the calling test keeps running.
void insert_ok(UntypedBtreeMut& tree, const Bytes& key, const Bytes& value) {
  auto r = tree.insert(bv(key), bv(value));
  ASSERT_TRUE(r.has_value()) << r.error();
}

TEST(TreeInsert, IntoAnEmptyTreeMakesAOnePairLeafRoot) {
  TreeFixture fx;
  auto tree = fx.tree(kU64Bytes);
  auto r = tree.insert(bv(u64_bytes(7)), bv(text_bytes("seven")));
  ASSERT_TRUE(r.has_value());
  // The outer result holds success. The inner optional is empty because there was no old value to
  // replace.
  EXPECT_FALSE(r->has_value());
  ASSERT_TRUE(tree.get_root().has_value());
  // A root written in this transaction carries PENDING_CHECKSUM in its header until it is
  // committed.
  EXPECT_EQ(tree.get_root()->checksum, PENDING_CHECKSUM);
  EXPECT_EQ(tree.get_root()->length, 1u);
  EXPECT_EQ(fx.mem->counters().allocations, 1u);
  // For this layout the leaf accessor takes key width 8 for the u64 keys and no fixed width for
  // the byte values.
  EXPECT_EQ(LeafAccessor(page(fx, tree.get_root()->root).memory(), 8, std::nullopt).num_pairs(), 1u);
}

// The three leaf paths of a replacing insert, and the guard form each leaves the old value in.
TEST(TreeInsert, ReplacedValueStaysReadableOnEveryLeafPath) {
  // Each case fixes the guard kind of the replaced value, whether the root page survives, whether
  // the old page lands on the freed list, and how many immediate frees happen.
  struct Case {
    const char* name;
    bool commit_first;
    std::size_t new_len;
    EitherPageKind form;
    bool old_page_kept;
    bool old_page_on_freed_list;
    std::uint64_t frees;
  };
  // A 100-byte value still fits beside the other 50-byte pair, so the leaf is edited in place. A
  // 4020-byte value plus the other pair exceeds a 4096-byte page, so the leaf is rebuilt and its
  // uncommitted page freed at once (frees = 1). After a commit the page is instead kept readable
  // and put on the freed list.
  const std::vector<Case> cases = {
      {"in place on a page of this transaction", false, 100, EitherPageKind::Owned, true, false, 0},
      {"rebuilt (and split) for lack of room, old page freed at once", false, 4020, EitherPageKind::SharedMemory, false,
       false, 1},
      {"rebuilt because the page is committed", true, 100, EitherPageKind::ReadOnly, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture fx;
    auto tree = fx.tree(kU64Bytes);
    insert_ok(tree, u64_bytes(1), Bytes(50, 'a'));
    insert_ok(tree, u64_bytes(2), Bytes(50, 'b'));
    // Committing and reopening from the committed header turns every page of the tree into a page
    // of a finished transaction.
    if (c.commit_first) {
      fx.commit({&tree});
      tree = fx.tree(kU64Bytes, tree.get_root());
    }
    const PageNumber old_root = tree.get_root()->root;
    // Reset here so that only the replacing insert below is counted.
    fx.mem->reset_counters();
    auto replaced = tree.insert(bv(u64_bytes(1)), bv(Bytes(c.new_len, 'z')));
    ASSERT_TRUE(replaced.has_value() && replaced->has_value());
    EXPECT_EQ((*replaced)->kind(), c.form);
    // Whatever the path, the guard still yields the old 50 'a' bytes.
    EXPECT_EQ(to_bytes((*replaced)->bytes()), Bytes(50, 'a'));
    EXPECT_EQ(tree.get_root()->length, 2u);
    // (A page freed at once may be handed out again at once, so its number alone proves nothing.)
    if (c.old_page_kept) {
      EXPECT_EQ(tree.get_root()->root, old_root);
    }
    // Allocations are zero exactly when the old root is kept, which only the in-place case does.
    EXPECT_EQ(fx.mem->counters().allocations == 0, c.old_page_kept);
    EXPECT_EQ(fx.mem->counters().frees, c.frees);
    const auto freed = fx.freed_list();
    // Only the committed case puts anything on the freed list, and then exactly the old root,
    // once.
    EXPECT_EQ(std::count(freed.begin(), freed.end(), old_root), c.old_page_on_freed_list ? 1 : 0);
    EXPECT_EQ(freed.size(), c.old_page_on_freed_list ? 1u : 0u);
    // The tree moves on; the guard keeps the old bytes.
    const Bytes old = to_bytes((*replaced)->bytes());
    // Resetting the optional drops the guard, so the next insert runs without the old value still
    // held.
    replaced->reset();
    insert_ok(tree, u64_bytes(3), Bytes(10, 'c'));
    auto found = tree.get(bv(u64_bytes(1)));
    // The lookup must see the replacement, not the bytes the dropped guard held.
    EXPECT_EQ(to_bytes((*found)->bytes()), Bytes(c.new_len, 'z'));
    EXPECT_EQ(old, Bytes(50, 'a'));
    found->reset();
    fx.expect_accounting({&tree});
  }
}

TEST(TreeInsert, SecondInsertIntoAPageOfThisTransactionEditsItInPlace) {
  struct Case {
    const char* name;
    // When set, this checksum replaces the pending mark in the root's slot, so the insert must
    // rewrite that slot.
    std::optional<Checksum128> parent_slot;  // set into the parent's slot of the leaf beforehand
    // Expected in_place checkouts: the leaf alone when the slot is already pending, the leaf and
    // the root otherwise.
    std::uint64_t checked_out;
  };
  const std::vector<Case> cases = {
      // The parent's slot already names the leaf as pending: rewriting it would change no byte.
      {"slot already pending", std::nullopt, 1},
      {"slot with a checksum", Checksum128{12345}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture fx;
    auto tree = fx.tree(kU64Bytes);
    // Two levels, all pages written in this transaction.
    for (std::uint64_t k = 0; k < 3; ++k) insert_ok(tree, u64_bytes(k * 10), Bytes(1500, 'x'));
    const PageNumber root = tree.get_root()->root;
    ASSERT_EQ(page(fx, root).memory()[0], BRANCH);
    const BranchAccessor before(page(fx, root).memory(), 8);
    // A branch with num_keys separators has num_keys + 1 children, so index `last` is the
    // rightmost child, holding the greatest keys.
    const std::size_t last = before.num_keys();
    const PageNumber leaf = *before.child_page(last);
    if (c.parent_slot) {
      auto writable = fx.mem->get_page_mut(root);
      ASSERT_TRUE(writable.has_value());
      BranchMutator(writable->memory_mut()).write_child_page(last, leaf, *c.parent_slot);
    }
    fx.mem->reset_counters();
    // Key 25 is above every separator, so it lands in the rightmost leaf.
    insert_ok(tree, u64_bytes(25), Bytes(10, 'y'));  // into the last leaf, which has room
    EXPECT_EQ(tree.get_root()->root, root);
    EXPECT_EQ(tree.get_root()->checksum, PENDING_CHECKSUM);
    EXPECT_EQ(fx.mem->counters().allocations, 0u);
    EXPECT_EQ(fx.mem->counters().in_place, c.checked_out) << "the leaf, and the parent when its slot changes";
    const BranchAccessor after(page(fx, root).memory(), 8);
    EXPECT_EQ(after.child_page(last), leaf);
    // In both cases the slot ends up naming the leaf as pending again.
    EXPECT_EQ(after.child_checksum(last), PENDING_CHECKSUM);
    EXPECT_EQ(scan(tree).size(), 4u);
    fx.expect_accounting({&tree});
  }
}

// A value no longer than the one it replaces fits in the old value's space. So even a leaf
// spanning two pages, with a 6000-byte value, is rewritten in place with one checkout and no
// allocation.
TEST(TreeInsert, ReplacingByAValueNotLongerIsInPlaceEvenOnAMultiPageLeaf) {
  struct Case {
    const char* name;
    TreeLayout layout;
    Bytes old_value, new_value;
  };
  const std::vector<Case> cases = {
      {"fixed-width value", kU64U64, u64_bytes(1), u64_bytes(2)},
      {"equal length on a two-page leaf", kU64Bytes, Bytes(6000, 'a'), Bytes(6000, 'b')},
      {"shorter on a two-page leaf", kU64Bytes, Bytes(6000, 'a'), Bytes(10, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture fx;
    auto tree = fx.tree(c.layout);
    insert_ok(tree, u64_bytes(5), c.old_value);
    const PageNumber root = tree.get_root()->root;
    fx.mem->reset_counters();
    insert_ok(tree, u64_bytes(5), c.new_value);
    EXPECT_EQ(tree.get_root()->root, root);
    EXPECT_EQ(fx.mem->counters().allocations, 0u);
    EXPECT_EQ(fx.mem->counters().in_place, 1u);
    EXPECT_EQ(to_bytes((*tree.get(bv(u64_bytes(5))))->bytes()), c.new_value);
  }
}

TEST(TreeInsert, MultiPageLeafTakesAPairInPlaceOnlyAtItsEnd) {
  TreeFixture fx;
  auto tree = fx.tree(kU64Bytes);
  // One leaf of two pairs spanning two pages, written in this transaction.
  const PageNumber leaf =
      fx.build_leaf({{u64_bytes(10), Bytes(4000, 'a')}, {u64_bytes(20), Bytes(100, 'b')}}, kU64Bytes);
  // page_order n means a block of 2^n pages. 4000 + 100 value bytes plus headers exceed one page,
  // so order 1 gives two pages.
  ASSERT_EQ(leaf.page_order, 1);
  // The header is made by hand: the built leaf as root, pending, holding 2 pairs.
  tree = fx.tree(kU64Bytes, BtreeHeader{leaf, PENDING_CHECKSUM, 2});
  fx.mem->reset_counters();
  // Key 30 is above 20, so it goes after the last pair, and the leaf takes it in place.
  insert_ok(tree, u64_bytes(30), Bytes(10, 'c'));
  EXPECT_EQ(tree.get_root()->root, leaf) << "appended in place";
  EXPECT_EQ(fx.mem->counters().allocations, 0u);
  // Key 15 falls between 10 and 20, so the pairs after it would move, and the leaf is rebuilt on
  // new pages.
  insert_ok(tree, u64_bytes(15), Bytes(10, 'd'));
  EXPECT_NE(tree.get_root()->root, leaf) << "a pair in the middle rebuilds the leaf";
  EXPECT_FALSE(fx.mem->is_allocated(leaf)) << "the old page of this transaction is freed at once";
  EXPECT_TRUE(fx.freed_list().empty());
  EXPECT_EQ(scan(tree).size(), 4u);
  fx.expect_accounting({&tree});
}

// The one-pair rule: a leaf whose single pair fills a page is left as it is and gets a neighbour.
TEST(TreeInsert, OnePairRuleAddsALeafBesideAFullOnePairLeaf) {
  struct Case {
    const char* name;
    // The existing comment on the insert below gives the layout: 4 + 8 + key + value bytes.
    std::size_t used;  // the one-pair leaf's used bytes
    Bytes new_key;
    bool rule_applies;
    bool new_leaf_left;
  };
  // 4096 used bytes fill the page exactly, so the rule applies and the new leaf goes on the side
  // of the new key. At 4095 the rule does not apply: the leaf is rebuilt with both pairs and split
  // like any other.
  const std::vector<Case> cases = {
      {"smaller key, leaf of exactly a page", 4096, text_bytes("a"), true, true},
      {"greater key, leaf of exactly a page", 4096, text_bytes("z"), true, false},
      {"smaller key, leaf one byte short of a page", 4095, text_bytes("a"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture fx;
    auto tree = fx.tree(kBytesBytes);
    const Bytes big_key = text_bytes("m");
    // With the 1-byte key "m" and used = 4096, the value is 4096 - 13 = 4083 bytes.
    insert_ok(tree, big_key, Bytes(c.used - 4 - 8 - 1, 'v'));  // 4 + 8 + key + value = used
    // The commit makes the old leaf a committed page, so it could not be edited in place.
    fx.commit({&tree});
    tree = fx.tree(kBytesBytes, tree.get_root());
    const BtreeHeader old = *tree.get_root();
    fx.mem->reset_counters();
    insert_ok(tree, c.new_key, Bytes(10, 'n'));

    const PageRef root = page(fx, tree.get_root()->root);
    ASSERT_EQ(root.memory()[0], BRANCH);
    const BranchAccessor branch(root.memory(), std::nullopt);
    ASSERT_EQ(branch.count_children(), 2u);
    EXPECT_EQ(tree.get_root()->length, 2u);
    if (c.rule_applies) {
      EXPECT_EQ(fx.mem->counters().allocations, 2u) << "the new leaf and the new root only";
      EXPECT_TRUE(fx.freed_list().empty()) << "the old leaf stays in the tree";
      // With the new leaf on the left, the kept leaf is child 1; otherwise it is child 0.
      const std::size_t old_slot = c.new_leaf_left ? 1 : 0;
      EXPECT_EQ(branch.child_page(old_slot), old.root);
      EXPECT_EQ(branch.child_checksum(old_slot), old.checksum) << "the kept leaf keeps its stored checksum";
      EXPECT_EQ(branch.child_checksum(1 - old_slot), PENDING_CHECKSUM);
      // The separator is the left child's only key: the new key when the new leaf is on the left,
      // else "m".
      EXPECT_EQ(to_bytes(*branch.key(0)), c.new_leaf_left ? c.new_key : big_key);
    } else {
      EXPECT_NE(branch.child_page(0), old.root);
      EXPECT_NE(branch.child_page(1), old.root);
      // Each child is a new page, and the old committed leaf is the only entry on the freed list.
      EXPECT_EQ(fx.freed_list(), std::vector<PageNumber>{old.root}) << "rebuilt and split: the old leaf is released";
    }
    fx.expect_accounting({&tree});
  }
}

// With the same key the insert is a replacement, so no neighbour leaf is added even though the
// 5000-byte pair fills more than a page.
TEST(TreeInsert, OnePairRuleDoesNotApplyToTheSameKey) {
  TreeFixture fx;
  auto tree = fx.tree(kBytesBytes);
  insert_ok(tree, text_bytes("m"), Bytes(5000, 'v'));
  fx.commit({&tree});
  tree = fx.tree(kBytesBytes, tree.get_root());
  insert_ok(tree, text_bytes("m"), Bytes(5000, 'w'));
  EXPECT_EQ(page(fx, tree.get_root()->root).memory()[0], LEAF) << "replaced, no second leaf";
  EXPECT_EQ(tree.get_root()->length, 1u);
}

TEST(TreeInsert, OverflowSplitsTwoOrMorePairsButNotOne) {
  TreeFixture fx;
  auto tree = fx.tree(kU64Bytes);
  insert_ok(tree, u64_bytes(1), Bytes(9000, 'a'));
  // 9000 bytes exceed two pages (8192), so the single pair gets a 4-page block (order 2) instead
  // of a split.
  EXPECT_EQ(tree.get_root()->root.page_order, 2) << "one pair larger than two pages: one 4-page leaf";
  TreeFixture fx2;
  auto split = fx2.tree(kU64Bytes);
  insert_ok(split, u64_bytes(1), Bytes(2500, 'a'));
  // Two 2500-byte values cannot share a page, so the leaf splits into two one-pair leaves under a
  // one-key root.
  insert_ok(split, u64_bytes(2), Bytes(2500, 'b'));
  const PageRef root = page(fx2, split.get_root()->root);
  ASSERT_EQ(root.memory()[0], BRANCH);
  const BranchAccessor branch(root.memory(), 8);
  EXPECT_EQ(branch.num_keys(), 1u);
  EXPECT_EQ(to_bytes(*branch.key(0)), u64_bytes(1)) << "the root's key is the left child's last key";
}

// A child split arrives at its parent as (new page, sibling): the parent gains the sibling and its
// separator right after the child.
TEST(TreeInsert, ParentTakesTheSplitChildsSiblingInOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> a, b, c;
    std::uint64_t insert;
    std::vector<std::uint64_t> keys_after;
  };
  // The separators are the left child's last key. In the first case B = {12, 18} plus 15 overflows
  // and splits into {12, 15} and {18}, so 15 joins between 10 and 20. Likewise A splits into {3,
  // 5} and {7}, and C into {22, 25} and {28}.
  const std::vector<Case> cases = {
      {"middle child B splits", {5, 10}, {12, 18}, {25}, 15, {10, 15, 20}},
      {"first child A splits", {3, 7}, {12}, {25}, 5, {5, 10, 20}},
      {"last child C splits", {5}, {12}, {22, 28}, 25, {10, 20, 25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture fx;
    auto leaf_of = [&](const std::vector<std::uint64_t>& keys) {
      std::vector<Pair> pairs;
      for (auto k : keys) pairs.push_back({u64_bytes(k), Bytes(2000, 'v')});
      return fx.build_leaf(pairs, kU64Bytes);
    };
    const PageNumber a = leaf_of(c.a), b = leaf_of(c.b), cc = leaf_of(c.c);
    // Three children need two separators: 10 bounds A and 20 bounds B.
    const PageNumber root = fx.build_branch({a, b, cc}, {u64_bytes(10), u64_bytes(20)}, kU64Bytes);
    // The header length is the total number of pairs over the three hand-built leaves.
    auto tree = fx.tree(kU64Bytes, BtreeHeader{root, PENDING_CHECKSUM, c.a.size() + c.b.size() + c.c.size()});
    // The commit makes all three leaves committed pages, so the split leaf is copied rather than
    // edited.
    fx.commit({&tree});
    tree = fx.tree(kU64Bytes, tree.get_root());
    insert_ok(tree, u64_bytes(c.insert), Bytes(2000, 'n'));
    const BranchAccessor after(page(fx, tree.get_root()->root).memory(), 8);
    ASSERT_EQ(after.count_children(), 4u);
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i < after.num_keys(); ++i) keys.push_back(*Value<std::uint64_t>::from_bytes(*after.key(i)));
    EXPECT_EQ(keys, c.keys_after);
    // Untouched children keep their page numbers and stored checksums.
    const std::vector<PageNumber> originals = {a, b, cc};
    std::size_t kept = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      if (std::find(originals.begin(), originals.end(), *after.child_page(i)) != originals.end()) {
        ++kept;
        EXPECT_NE(after.child_checksum(i), PENDING_CHECKSUM);
      }
    }
    // The two children that did not split keep their pages. The split child's replacement and its
    // new sibling are both new pages.
    EXPECT_EQ(kept, 2u);
    fx.expect_accounting({&tree});
  }
}

TEST(TreeInsert, BranchesOverflowIntoMultiPageBlocksUntilThreeKeysThenSplit) {
  TreeFixture fx;
  auto tree = fx.tree(kBytesBytes);
  auto big_key = [](char c) { return Bytes(2500, static_cast<std::uint8_t>(c)); };
  // Three 2500-byte keys make three leaves and a root with two 2500-byte separators, which exceed
  // one page.
  for (char c : {'a', 'b', 'c'}) insert_ok(tree, big_key(c), Bytes(8, 'v'));
  auto shape = testing::check_tree(*fx.mem, tree.get_root(), kBytesBytes, ChecksumRule::PendingWhileUncommitted);
  ASSERT_TRUE(shape.has_value()) << shape.error();
  EXPECT_EQ(shape->depth, 2u);
  EXPECT_EQ(tree.get_root()->root.page_order, 1) << "two keys of 2500 bytes: a two-page branch";
  // A fourth key makes a fourth leaf and a third separator.
  insert_ok(tree, big_key('d'), Bytes(8, 'v'));
  shape = testing::check_tree(*fx.mem, tree.get_root(), kBytesBytes, ChecksumRule::PendingWhileUncommitted);
  ASSERT_TRUE(shape.has_value()) << shape.error();
  EXPECT_EQ(shape->depth, 3u) << "three keys over a page split the root";
  const BranchAccessor root(page(fx, tree.get_root()->root).memory(), std::nullopt);
  // The root that splits off has two branch children.
  EXPECT_EQ(root.count_children(), 2u);
  fx.expect_accounting({&tree});
}

TEST(TreeInsert, ReadErrorMidPathIsReturnedAndFailsTheTransaction) {
  TreeFixture fx;
  auto tree = fx.tree(kU64Bytes);
  for (std::uint64_t k = 0; k < 4; ++k) insert_ok(tree, u64_bytes(k), Bytes(1500, 'x'));
  fx.commit({&tree});
  tree = fx.tree(kU64Bytes, tree.get_root());
  const auto before = tree.get_root();
  fx.mem->fail_nth_read(2);  // the root reads, its child does not
  auto r = tree.insert(bv(u64_bytes(9)), bv(Bytes(5, 'y')));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StorageError::Io>());
  // The failed insert leaves the header exactly as it was.
  EXPECT_EQ(tree.get_root(), before);
  // Once failed, the transaction answers later calls with PreviousIo instead of reading again.
  EXPECT_TRUE(fx.state->failed());
  auto again = tree.insert(bv(u64_bytes(9)), bv(Bytes(5, 'y')));
  EXPECT_TRUE(again.error().is<StorageError::PreviousIo>());
}

// A leaf may not reach more than 65,535 pairs by in-place appends: the insert that would exceed it
// rebuilds and splits the leaf instead.
TEST(TreeInsert, InPlaceAppendStopsAtThePairCountLimit) {
  TreeFixture fx;
  // Unit values take no bytes, so 65535 eight-byte keys fit well inside the 256-page block.
  const TreeLayout layout = TreeLayout::of<std::uint64_t, Unit>();
  std::vector<Bytes> keys;
  keys.reserve(65535);
  for (std::uint64_t k = 0; k < 65535; ++k) keys.push_back(u64_bytes(k));
  // Room for far more pairs: a block of 256 pages.
  auto leaf = [&] {
    // Allocating through the fixture's tracker, under its lock, records the block as allocated for
    // the accounting check.
    auto tracker = fx.allocated->lock();
    return fx.mem->allocate(256 * 4096, *tracker);
  }();
  ASSERT_TRUE(leaf.has_value());
  {
    // The builder is given the pair count 65535 and the key byte total 65535 × 8. Its scope closes
    // before the page handle is released.
    RawLeafBuilder raw(leaf->memory_mut(), 65535, 65535 * 8, 8, 0);
    for (const auto& k : keys) raw.append(bv(k), {});
  }
  const PageNumber leaf_number = leaf->page_number();
  { PageMut written = std::move(*leaf); }
  auto tree = fx.tree(layout, BtreeHeader{leaf_number, PENDING_CHECKSUM, 65535});
  fx.mem->reset_counters();
  // Key 2^20 is greater than every stored key, so this would be an in-place append were the count
  // not at its limit.
  insert_ok(tree, u64_bytes(1 << 20), {});
  EXPECT_EQ(fx.mem->counters().in_place, 0u) << "the full leaf is not edited in place";
  auto shape = testing::check_tree(*fx.mem, tree.get_root(), layout, ChecksumRule::PendingWhileUncommitted);
  ASSERT_TRUE(shape.has_value()) << shape.error();
  EXPECT_EQ(shape->leaves, 2u);
  // The rebuild splits the leaf in two, and the pair total grows by one to 65536.
  EXPECT_EQ(shape->pairs, 65536u);
}

}  // namespace
}  // namespace pelm::test
