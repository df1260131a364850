// Copy-on-write delete: the in-place limit (P / 2 = 2048) and the underfull limit (P / 3 = 1365),
// merges with the partner, splits of merged pages, collapsed branches, and what is released.
#include <gtest/gtest.h>

#include "tree_store/btree_mutator.h"
#include "tree_fixture.h"

namespace pelm::test {
namespace {

const TreeLayout kU64Bytes = TreeLayout::of<std::uint64_t, ByteView>();
const TreeLayout kBytesBytes = TreeLayout::of<ByteView, ByteView>();
const TreeLayout kU64U64 = TreeLayout::of<std::uint64_t, std::uint64_t>();

// Dereferences the lookup without checking it, so `p` must exist in the fake memory.
PageRef page(TreeFixture& fx, PageNumber p) { return *fx.mem->get_page_extended(p, PageHint::None); }

// The root branch decoded: child page numbers in slot order and u64 separators.
struct Root {
  std::vector<PageNumber> children;
  std::vector<std::uint64_t> keys;
};
// Fails the expectation if the root is not a branch. Reads the keys with the fixed u64 width.
Root root_of(TreeFixture& fx, const UntypedBtreeMut& tree) {
  const PageRef p = page(fx, tree.get_root()->root);
  EXPECT_EQ(p.memory()[0], BRANCH);
  const BranchAccessor branch(p.memory(), 8);
  Root out;
  for (std::size_t i = 0; i < branch.count_children(); ++i) out.children.push_back(*branch.child_page(i));
  for (std::size_t i = 0; i < branch.num_keys(); ++i)
    out.keys.push_back(*Value<std::uint64_t>::from_bytes(*branch.key(i)));
  return out;
}

// Each value is `value_len` copies of the key's low byte, so pairs of different keys have
// different values.
PageNumber leaf_u64(TreeFixture& fx, const std::vector<std::uint64_t>& keys, std::size_t value_len) {
  std::vector<Pair> pairs;
  for (auto k : keys) pairs.push_back({u64_bytes(k), Bytes(value_len, static_cast<std::uint8_t>(k))});
  return fx.build_leaf(pairs, kU64Bytes);
}

// Scans the whole tree in order and decodes each key as a u64.
std::vector<std::uint64_t> keys_of(const UntypedBtreeMut& tree) {
  std::vector<std::uint64_t> out;
  for (const auto& p : scan(tree)) out.push_back(*Value<std::uint64_t>::from_bytes(bv(p.key)));
  return out;
}

bool contains(const std::vector<PageNumber>& v, PageNumber p) { return std::find(v.begin(), v.end(), p) != v.end(); }

// On an empty tree, `remove` succeeds with no removed value and leaves the tree without a root.
TEST(TreeDelete, EmptyTreeAndAbsentKeysChangeNothing) {
  TreeFixture fx;
  auto empty = fx.tree(kU64Bytes);
  auto none = empty.remove(bv(u64_bytes(1)));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(empty.get_root().has_value());

  auto tree = fx.tree(kU64Bytes);
  // Even keys 0 to 78 with 300-byte values give a multi-leaf committed tree. The probes 1, 41 and
  // 1000 are odd or past the end, so none is present.
  for (std::uint64_t k = 0; k < 40; ++k) ASSERT_TRUE(tree.insert(bv(u64_bytes(k * 2)), bv(Bytes(300, 'v'))));
  fx.commit({&tree});
  tree = fx.tree(kU64Bytes, tree.get_root());
  const auto before = tree.get_root();
  fx.mem->reset_counters();
  for (std::uint64_t absent : {1, 41, 1000}) {
    auto r = tree.remove(bv(u64_bytes(absent)));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  // A miss must copy, check out and free nothing. The whole header stays equal.
  EXPECT_EQ(tree.get_root(), before) << "page, checksum and length";
  EXPECT_EQ(fx.mem->counters().allocations, 0u);
  EXPECT_EQ(fx.mem->counters().in_place, 0u);
  EXPECT_EQ(fx.mem->counters().frees, 0u);
  EXPECT_TRUE(fx.freed_list().empty());
}

// Run once with the leaf still uncommitted and once committed.
TEST(TreeDelete, TheOnlyPairOfARootLeafEmptiesTheTree) {
  for (bool committed : {false, true}) {
    TreeFixture fx;
    auto tree = fx.tree(kU64Bytes);
    ASSERT_TRUE(tree.insert(bv(u64_bytes(1)), bv(Bytes(5, 'v'))));
    if (committed) {
      fx.commit({&tree});
      tree = fx.tree(kU64Bytes, tree.get_root());
    }
    const PageNumber leaf = tree.get_root()->root;
    auto r = tree.remove(bv(u64_bytes(1)));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(to_bytes((*r)->bytes()), Bytes(5, 'v'));
    EXPECT_FALSE(tree.get_root().has_value());
    // A committed leaf goes to the freed list and stays allocated. A leaf of this transaction is
    // released at once and is in neither place.
    EXPECT_EQ(contains(fx.freed_list(), leaf), committed);
    EXPECT_EQ(fx.mem->is_allocated(leaf), committed);
  }
}

// Four 100-byte pairs keep the root leaf far below a third of a page. A root has no partner to
// merge with.
TEST(TreeDelete, RootLeafUnderAThirdIsRebuiltNeverMerged) {
  TreeFixture fx;
  auto tree = fx.tree(kU64Bytes);
  for (std::uint64_t k = 0; k < 4; ++k) ASSERT_TRUE(tree.insert(bv(u64_bytes(k)), bv(Bytes(100, 'v'))));
  fx.commit({&tree});
  tree = fx.tree(kU64Bytes, tree.get_root());
  const PageNumber old = tree.get_root()->root;
  auto r = tree.remove(bv(u64_bytes(2)));
  ASSERT_TRUE(r.has_value() && r->has_value());
  // The removed value is returned through a read-only guard over the old leaf.
  EXPECT_EQ((*r)->kind(), EitherPageKind::ReadOnly) << "the committed leaf went to the freed list";
  EXPECT_NE(tree.get_root()->root, old);
  EXPECT_EQ(tree.get_root()->checksum, PENDING_CHECKSUM);
  EXPECT_EQ(tree.get_root()->length, 3u);
  EXPECT_EQ(fx.freed_list(), std::vector<PageNumber>{old});
  EXPECT_EQ(keys_of(tree), (std::vector<std::uint64_t>{0, 1, 3}));
}

// A leaf of this transaction below the root, losing its middle pair of three: the size of what
// remains picks the path. Its neighbours are large enough not to be merged into.
TEST(TreeDelete, RemainingSizePicksTheLeafPath) {
  // Fields: the leaf's size after removal, the expected guard kind, whether the leaf is edited
  // where it stands, and whether it merged with its partner.
  struct Case {
    std::size_t remaining;
    EitherPageKind form;
    bool same_leaf;
    bool merged;
  };
  const std::vector<Case> cases = {
      {2048, EitherPageKind::Writable, true, false},       // in place: at least half a page
      {2047, EitherPageKind::SharedMemory, false, false},  // rebuilt
      {1365, EitherPageKind::SharedMemory, false, false},  // rebuilt as a complete leaf
      {1364, EitherPageKind::SharedMemory, false, true},   // underfull: merged with its partner
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining);
    TreeFixture fx;
    // var/var: a leaf of 2 pairs needs 4 + 16 + bytes; keys are one byte.
    const std::size_t values = c.remaining - 20 - 2;
    const PageNumber subject = fx.build_leaf({{text_bytes("a"), Bytes(values / 2, 'x')},
                                              {text_bytes("b"), Bytes(10, 'y')},
                                              {text_bytes("c"), Bytes(values - values / 2, 'z')}},
                                             kBytesBytes);
    const PageNumber partner = fx.build_leaf({{text_bytes("d"), Bytes(2000, 'p')}}, kBytesBytes);
    const PageNumber last = fx.build_leaf({{text_bytes("f"), Bytes(3000, 'q')}}, kBytesBytes);
    // The separators "c" and "e" put the subject in slot 0 and the partner in slot 1. The header
    // counts five pairs.
    const PageNumber root = fx.build_branch({subject, partner, last}, {text_bytes("c"), text_bytes("e")}, kBytesBytes);
    // The fixture's pages belong to the current transaction, which is what allows in-place edits.
    auto tree = fx.tree(kBytesBytes, BtreeHeader{root, PENDING_CHECKSUM, 5});
    fx.mem->reset_counters();

    auto r = tree.remove(bv(text_bytes("b")));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->kind(), c.form);
    EXPECT_EQ(to_bytes((*r)->bytes()), Bytes(10, 'y'));
    // The length is updated at once, even when the in-place removal only takes effect later.
    EXPECT_EQ(tree.len(), 4u) << "the length drops at once";
    const PageRef root_page = page(fx, tree.get_root()->root);
    // No key width: the separators are variable-width bytes.
    const BranchAccessor branch(root_page.memory(), std::nullopt);
    if (c.same_leaf) {
      EXPECT_EQ(fx.mem->counters().allocations, 0u);
      EXPECT_EQ(fx.mem->counters().in_place, 1u) << "the leaf only: the parent's slot already names it as pending";
      EXPECT_EQ(branch.child_page(0), subject);
      EXPECT_EQ(branch.child_checksum(0), PENDING_CHECKSUM);
      EXPECT_EQ(tree.get_root()->root, root) << "a parent of this transaction is edited in place";
    } else {
      EXPECT_GE(fx.mem->counters().frees, 1u) << "the old leaf of this transaction is freed at once";
    }
    EXPECT_EQ(branch.count_children(), c.merged ? 2u : 3u);
    // Unless merged, the partner stays allocated and is still one of the root's first two
    // children.
    EXPECT_EQ(fx.mem->is_allocated(partner) && contains({*branch.child_page(0), *branch.child_page(1)}, partner),
              !c.merged);
    r->reset();  // an in-place removal takes effect here
    EXPECT_EQ(scan(tree).size(), 4u);
    fx.expect_accounting({&tree});
    if (c.same_leaf) {
      const LeafAccessor leaf(page(fx, subject).memory(), std::nullopt, std::nullopt);
      EXPECT_EQ(leaf.num_pairs(), 2u);
      EXPECT_EQ(leaf.total_length(), c.remaining) << "as long as a fresh build of the remaining pairs";
    }
  }
}

// A parent of this transaction whose slot of the edited leaf still holds a checksum is rewritten.
TEST(TreeDelete, InPlaceRemovalMarksTheParentsSlotPending) {
  // After removal the leaf holds 4 + 16 + 2 + 3000 = 3022 bytes, at least half a page, so it is
  // edited in place.
  TreeFixture fx;
  const PageNumber subject = fx.build_leaf(
      {{text_bytes("a"), Bytes(1500, 'x')}, {text_bytes("b"), Bytes(10, 'y')}, {text_bytes("c"), Bytes(1500, 'z')}},
      kBytesBytes);
  const PageNumber last = fx.build_leaf({{text_bytes("f"), Bytes(3000, 'q')}}, kBytesBytes);
  const PageNumber root = fx.build_branch({subject, last}, {text_bytes("c")}, kBytesBytes);
  {
    auto writable = fx.mem->get_page_mut(root);
    ASSERT_TRUE(writable.has_value());
    // Gives slot 0 a final-looking checksum. The removal must then check out the parent as well,
    // to set the slot back to pending.
    BranchMutator(writable->memory_mut()).write_child_page(0, subject, 12345);
  }
  auto tree = fx.tree(kBytesBytes, BtreeHeader{root, PENDING_CHECKSUM, 4});
  fx.mem->reset_counters();
  auto r = tree.remove(bv(text_bytes("b")));
  ASSERT_TRUE(r.has_value() && r->has_value());
  r->reset();
  EXPECT_EQ(fx.mem->counters().allocations, 0u);
  EXPECT_EQ(fx.mem->counters().in_place, 2u) << "the leaf and its parent";
  EXPECT_EQ(tree.get_root()->root, root);
  const BranchAccessor branch(page(fx, root).memory(), std::nullopt);
  EXPECT_EQ(branch.child_page(0), subject);
  EXPECT_EQ(branch.child_checksum(0), PENDING_CHECKSUM);
  EXPECT_EQ(scan(tree).size(), 3u);
  fx.expect_accounting({&tree});
}

// Five 500-byte pairs fit in one root leaf written in this transaction. The helper below runs with
// in-place edits switched off.
TEST(TreeDelete, WithoutInPlaceEditsEveryReplacedPageGoesToTheFreedList) {
  TreeFixture fx;
  auto tree = fx.tree(kBytesBytes);
  for (char k : {'a', 'b', 'c', 'd', 'e'})
    ASSERT_TRUE(tree.insert(bv(text_bytes(std::string(1, k))), bv(Bytes(500, 'v'))));
  const PageNumber leaf = tree.get_root()->root;  // written in this transaction
  std::optional<BtreeHeader> root = tree.get_root();
  std::vector<PageNumber> collected;
  // Held outside the block so the removed value stays readable after the helper is destroyed.
  std::optional<RawAccessGuard> removed;
  {
    MutateHelper helper(root, *fx.mem, collected, *fx.allocated, kBytesBytes, false);
    auto r = helper.delete_key(bv(text_bytes("c")));
    ASSERT_TRUE(r.has_value() && r->has_value());
    removed = std::move(**r);
  }
  EXPECT_EQ(removed->kind(), EitherPageKind::ReadOnly);
  EXPECT_EQ(to_bytes(removed->bytes()), Bytes(500, 'v'));
  EXPECT_NE(root->root, leaf);
  // The uncommitted leaf is appended to `collected` and not freed, so it stays allocated.
  EXPECT_EQ(collected, std::vector<PageNumber>{leaf}) << "uncommitted, yet appended rather than freed";
  EXPECT_TRUE(fx.mem->is_allocated(leaf));
}

// Around the 1365-byte limit a branch is underfull or complete. A branch with a single child
// collapses.
TEST(TreeDelete, BranchUnderfullLimitIsAThirdOfAPage) {
  TreeFixture fx;
  std::optional<BtreeHeader> root;
  std::vector<PageNumber> freed;
  MutateHelper helper(root, *fx.mem, freed, *fx.allocated, kBytesBytes, true);
  for (std::size_t used : {1364, 1365}) {
    // Room for two children. No key width: the keys are variable-width bytes.
    BranchBuilder builder(*fx.mem, *fx.allocated, 2, std::nullopt);
    // Subtracting 32 + 28 from the target size gives the key length, for example 1364 − 60 = 1304
    // bytes.
    const Bytes key(used - 32 - 28, 'k');  // one variable-width key
    builder.push_child(PageNumber(0, 1, 0), 1);
    builder.push_key(bv(key));
    builder.push_child(PageNumber(0, 2, 0), 2);
    auto r = helper.finalize_branch_builder(builder);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::holds_alternative<RemovalResult::UnderfullBranch>(r->kind), used == 1364) << used;
    EXPECT_EQ(std::holds_alternative<RemovalResult::Subtree>(r->kind), used == 1365) << used;
  }
  // With one child and no key, the builder yields a collapse that hands over that child's page and
  // checksum.
  BranchBuilder single(*fx.mem, *fx.allocated, 1, std::nullopt);
  single.push_child(PageNumber(0, 7, 0), 77);
  auto collapsed = helper.finalize_branch_builder(single);
  ASSERT_TRUE(collapsed.has_value());
  const auto* c = std::get_if<RemovalResult::CollapsedBranch>(&collapsed->kind);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->page, PageNumber(0, 7, 0));
  EXPECT_EQ(c->checksum, Checksum128(77));
}

// Three committed leaves A = {5, 10}, B = {15, 20}, C = {25, 30} under separators 10 and 20.
struct ThreeLeaves {
  TreeFixture fx;
  PageNumber a, b, c, root;
  // Initialised from `fx`. This works only because `fx` is declared first and so is constructed
  // first.
  UntypedBtreeMut tree = fx.tree(kU64Bytes);

  // The separators are the last keys of A and B. Committing and reopening makes all three leaves
  // and the root earlier-transaction pages.
  ThreeLeaves(std::vector<std::uint64_t> ka, std::vector<std::uint64_t> kb, std::vector<std::uint64_t> kc,
              std::size_t value_len = 50, std::size_t b_value_len = 50) {
    a = leaf_u64(fx, ka, value_len);
    b = leaf_u64(fx, kb, b_value_len);
    c = leaf_u64(fx, kc, value_len);
    root = fx.build_branch({a, b, c}, {u64_bytes(ka.back()), u64_bytes(kb.back())}, kU64Bytes);
    tree = fx.tree(kU64Bytes, BtreeHeader{root, PENDING_CHECKSUM, ka.size() + kb.size() + kc.size()});
    fx.commit({&tree});
    tree = fx.tree(kU64Bytes, tree.get_root());
  }
  // Asserts that the key was present and removed.
  void remove(std::uint64_t key) {
    auto r = tree.remove(bv(u64_bytes(key)));
    ASSERT_TRUE(r.has_value() && r->has_value());
  }
};

// Each leaf holds one 1000-byte pair, so removing it empties the leaf. The emptied leaf's own
// separator is the one that goes.
TEST(TreeDeleteMerge, ALeafLosingItsOnlyPairTakesItsSeparator) {
  struct Case {
    const char* name;
    std::uint64_t key;
    std::vector<std::uint64_t> keys_after;
    std::vector<int> children_after;  // 0 = A, 1 = B, 2 = C
  };
  const std::vector<Case> cases = {
      {"first child: key 0 goes", 10, {20}, {1, 2}},
      {"middle child: key 1 goes", 20, {10}, {0, 2}},
      {"last child: key k-1 goes", 30, {10}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeLeaves t({10}, {20}, {30}, 1000);
    const std::vector<PageNumber> leaves = {t.a, t.b, t.c};
    t.remove(c.key);
    const Root r = root_of(t.fx, t.tree);
    EXPECT_EQ(r.keys, c.keys_after);
    ASSERT_EQ(r.children.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(r.children[i], leaves[c.children_after[i]]);
    const auto freed = t.fx.freed_list();
    // Keys 10, 20 and 30 map to leaf indices 0, 1 and 2.
    EXPECT_TRUE(contains(freed, leaves[(c.key / 10) - 1])) << "the emptied leaf";
    EXPECT_TRUE(contains(freed, t.root)) << "the rebuilt root";
    t.fx.expect_accounting({&t.tree});
  }
}

// With 50-byte values, a leaf left with one pair is far below a third of a page and merges.
TEST(TreeDeleteMerge, UnderfullLeafMergesWithItsPartner) {
  struct Case {
    const char* name;
    std::uint64_t key;
    std::vector<std::uint64_t> keys_after;
    int untouched;  // the leaf that stays
  };
  const std::vector<Case> cases = {
      {"first child merges with child 1", 5, {20}, 2},
      {"middle child merges with its left neighbour", 15, {20}, 2},
      {"last child merges with its left neighbour; the merged child is last", 25, {10}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeLeaves t({5, 10}, {15, 20}, {25, 30});
    const std::vector<PageNumber> leaves = {t.a, t.b, t.c};
    t.remove(c.key);
    const Root r = root_of(t.fx, t.tree);
    EXPECT_EQ(r.keys, c.keys_after);
    ASSERT_EQ(r.children.size(), 2u);
    EXPECT_TRUE(contains(r.children, leaves[c.untouched]));
    const auto freed = t.fx.freed_list();
    EXPECT_EQ(freed.size(), 3u) << "the underfull leaf, its partner, the old root";
    // Exactly two of the three original leaves are released: the underfull one and its partner.
    EXPECT_EQ(std::count_if(leaves.begin(), leaves.end(), [&](PageNumber p) { return contains(freed, p); }), 2);
    std::vector<std::uint64_t> expected = {5, 10, 15, 20, 25, 30};
    expected.erase(std::find(expected.begin(), expected.end(), c.key));
    EXPECT_EQ(keys_of(t.tree), expected);
    t.fx.expect_accounting({&t.tree});
  }
}

// The freed-pages list is stored in this order (the freed tree), so it is part of the file: each
// level releases its pages after the level below, a merge releases the partner before the parent.
TEST(TreeDeleteMerge, ReleasesTheUnderfullLeafThenThePartnerThenTheParent) {
  struct Case {
    const char* name;
    std::uint64_t key;
    int underfull, partner;  // 0 = A, 1 = B, 2 = C
  };
  const std::vector<Case> cases = {
      {"first child, partner child 1", 5, 0, 1},
      {"middle child, partner on its left", 15, 1, 0},
      {"last child, partner on its left", 25, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeLeaves t({5, 10}, {15, 20}, {25, 30});
    const std::vector<PageNumber> leaves = {t.a, t.b, t.c};
    t.remove(c.key);
    // The expected order is the underfull leaf, then its partner, then the old root.
    EXPECT_EQ(t.fx.freed_list(), (std::vector<PageNumber>{leaves[c.underfull], leaves[c.partner], t.root}));
  }
}

// B's single 5000-byte value needs a page of order 1 or more, so merging into it is skipped.
TEST(TreeDeleteMerge, PartnerHoldingOneLargePairIsLeftAlone) {
  ThreeLeaves t({5, 10}, {20}, {25, 30}, 50, 5000);
  ASSERT_GE(t.b.page_order, 1);
  const Checksum128 b_checksum = *BranchAccessor(page(t.fx, t.root).memory(), 8).child_checksum(1);
  t.remove(5);  // A is underfull, its partner B holds one pair of over a page
  const Root r = root_of(t.fx, t.tree);
  ASSERT_EQ(r.children.size(), 3u) << "nothing merged";
  EXPECT_EQ(r.children[1], t.b);
  // B keeps its page and its stored slot checksum.
  EXPECT_EQ(*BranchAccessor(page(t.fx, t.tree.get_root()->root).memory(), 8).child_checksum(1), b_checksum);
  EXPECT_EQ(r.keys, (std::vector<std::uint64_t>{10, 20}));
  // `PendingWhileUncommitted` accepts pending checksums on this transaction's pages.
  auto shape = testing::check_tree(*t.fx.mem, t.tree.get_root(), kU64Bytes, ChecksumRule::PendingWhileUncommitted);
  ASSERT_TRUE(shape.has_value()) << shape.error();
  EXPECT_FALSE(contains(t.fx.freed_list(), t.b));
}

// After losing 5, A uses 4 + 4 + 8 + 1300 = 1316 bytes, below 1365. Merged with B it would need 4
// + 12 + 24 + 4100 = 4140 bytes, more than 4096.
TEST(TreeDeleteMerge, MergedLeafOverAPageIsSplitAgain) {
  // A = {5: 10 bytes, 10: 1300 bytes} loses 5 and is underfull; with B = {15, 20} of 1400 bytes
  // each the merge needs more than a page.
  TreeFixture fx;
  const PageNumber a = fx.build_leaf({{u64_bytes(5), Bytes(10, 'a')}, {u64_bytes(10), Bytes(1300, 'a')}}, kU64Bytes);
  const PageNumber b = fx.build_leaf({{u64_bytes(15), Bytes(1400, 'b')}, {u64_bytes(20), Bytes(1400, 'b')}}, kU64Bytes);
  const PageNumber c = leaf_u64(fx, {25, 30}, 1000);
  const PageNumber root = fx.build_branch({a, b, c}, {u64_bytes(10), u64_bytes(20)}, kU64Bytes);
  auto tree = fx.tree(kU64Bytes, BtreeHeader{root, PENDING_CHECKSUM, 6});
  fx.commit({&tree});
  tree = fx.tree(kU64Bytes, tree.get_root());
  ASSERT_TRUE(tree.remove(bv(u64_bytes(5))));
  const Root r = root_of(fx, tree);
  ASSERT_EQ(r.children.size(), 3u) << "the parent keeps its number of children";
  EXPECT_NE(r.children[0], a);
  EXPECT_NE(r.children[1], b);
  EXPECT_EQ(r.children[2], c);
  EXPECT_EQ(r.keys.back(), 20u);
  EXPECT_EQ(keys_of(tree), (std::vector<std::uint64_t>{10, 15, 20, 25, 30}));
  fx.expect_accounting({&tree});
}

// Two cases: the first leaf is emptied, or the second leaf becomes underfull.
TEST(TreeDeleteMerge, TwoLeafTreesEndAsOneLeaf) {
  {
    SCOPED_TRACE("the first leaf loses its last pair: the other leaf becomes the root unchanged");
    TreeFixture fx;
    const PageNumber a = leaf_u64(fx, {5}, 50), b = leaf_u64(fx, {15, 20}, 50);
    const PageNumber root = fx.build_branch({a, b}, {u64_bytes(5)}, kU64Bytes);
    auto tree = fx.tree(kU64Bytes, BtreeHeader{root, PENDING_CHECKSUM, 3});
    fx.commit({&tree});
    tree = fx.tree(kU64Bytes, tree.get_root());
    const Checksum128 b_checksum = *BranchAccessor(page(fx, root).memory(), 8).child_checksum(1);
    ASSERT_TRUE(tree.remove(bv(u64_bytes(5))));
    // The surviving leaf B becomes the root, with the checksum stored in its old slot and length
    // 2.
    EXPECT_EQ(tree.get_root(), (BtreeHeader{b, b_checksum, 2}));
    EXPECT_EQ(fx.freed_list().size(), 2u);
  }
  {
    SCOPED_TRACE("an underfull leaf merges with the other: the merged leaf becomes the root");
    TreeFixture fx;
    const PageNumber a = leaf_u64(fx, {5, 10}, 50), b = leaf_u64(fx, {15, 20}, 50);
    const PageNumber root = fx.build_branch({a, b}, {u64_bytes(10)}, kU64Bytes);
    auto tree = fx.tree(kU64Bytes, BtreeHeader{root, PENDING_CHECKSUM, 4});
    fx.commit({&tree});
    tree = fx.tree(kU64Bytes, tree.get_root());
    ASSERT_TRUE(tree.remove(bv(u64_bytes(15))));
    EXPECT_EQ(page(fx, tree.get_root()->root).memory()[0], LEAF);
    EXPECT_EQ(tree.get_root()->checksum, PENDING_CHECKSUM);
    EXPECT_EQ(tree.get_root()->length, 3u);
    auto freed = fx.freed_list();
    std::sort(freed.begin(), freed.end());
    std::vector<PageNumber> expected = {a, b, root};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(freed, expected);
    EXPECT_EQ(keys_of(tree), (std::vector<std::uint64_t>{5, 10, 20}));
  }
}

// Three levels of u64 -> u64 (a branch of k keys needs 32 + 32k bytes): a root over branches
// over one-pair leaves, so that removing a pair removes its leaf.
struct ThreeLevels {
  TreeFixture fx;
  std::vector<PageNumber> branches;
  UntypedBtreeMut tree = fx.tree(kU64U64);
  std::uint64_t next_key = 1;

  // Each leaf holds one pair k → k × 100. Every key but the last becomes a separator, so n leaves
  // get n − 1 keys.
  PageNumber branch_of(std::size_t leaves) {
    std::vector<PageNumber> children;
    std::vector<Bytes> keys;
    for (std::size_t i = 0; i < leaves; ++i) {
      const std::uint64_t k = next_key++;
      children.push_back(fx.build_leaf({{u64_bytes(k), u64_bytes(k * 100)}}, kU64U64));
      if (i + 1 < leaves) keys.push_back(u64_bytes(k));
    }
    return fx.build_branch(children, keys, kU64U64);
  }
  // Each branch's last key is recorded as a separator. The final one is dropped so that k branches
  // get k − 1 separators.
  ThreeLevels(const std::vector<std::size_t>& leaves_per_branch) {
    std::vector<Bytes> separators;
    for (std::size_t n : leaves_per_branch) {
      branches.push_back(branch_of(n));
      separators.push_back(u64_bytes(next_key - 1));
    }
    separators.pop_back();
    const PageNumber root = fx.build_branch(branches, separators, kU64U64);
    // `next_key - 1` is the number of pairs built.
    tree = fx.tree(kU64U64, BtreeHeader{root, PENDING_CHECKSUM, next_key - 1});
    fx.commit({&tree});
    tree = fx.tree(kU64U64, tree.get_root());
  }
  // Returns 0 after a failed expectation if the shape check fails.
  std::size_t depth() {
    auto shape = testing::check_tree(*fx.mem, tree.get_root(), kU64U64, ChecksumRule::PendingWhileUncommitted);
    EXPECT_TRUE(shape.has_value()) << shape.error();
    return shape ? shape->depth : 0;
  }
  std::size_t root_children() { return BranchAccessor(page(fx, tree.get_root()->root).memory(), 8).count_children(); }
};

TEST(TreeDeleteMerge, UnderfullBranchMergesWithAFullPartnerAndSplits) {
  // The first branch (4 leaves) loses a leaf: 2 keys, underfull. With a partner of 126 keys the
  // merge holds 2 + 1 + 126 keys: 4160 bytes, split again.
  ThreeLevels t({4, 127});
  ASSERT_TRUE(t.tree.remove(bv(u64_bytes(1))));
  EXPECT_EQ(t.depth(), 3u);
  EXPECT_EQ(t.root_children(), 2u) << "the parent keeps its number of children";
  EXPECT_TRUE(contains(t.fx.freed_list(), t.branches[0]));
  EXPECT_TRUE(contains(t.fx.freed_list(), t.branches[1]));
  t.fx.expect_accounting({&t.tree});
  EXPECT_EQ(t.tree.len(), 130u);
}

TEST(TreeDeleteMerge, UnderfullBranchMergedIntoOneCollapsesTheRoot) {
  // The merge holds 3 + 100 = 103 children under 102 keys, 32 + 32 × 102 = 3296 bytes, so it fits
  // one page.
  ThreeLevels t({4, 100});
  ASSERT_TRUE(t.tree.remove(bv(u64_bytes(2))));
  EXPECT_EQ(t.depth(), 2u) << "the root lost its second child and was replaced by the merged branch";
  EXPECT_EQ(t.root_children(), 103u);
  EXPECT_EQ(t.tree.get_root()->checksum, PENDING_CHECKSUM);
  t.fx.expect_accounting({&t.tree});
}

TEST(TreeDeleteMerge, CollapsedBranchJoinsItsPartner) {
  // The middle branch has two leaves; losing one leaves it a single child, which moves into the
  // left branch with the separator between them.
  ThreeLevels t({3, 2, 3});
  ASSERT_TRUE(t.tree.remove(bv(u64_bytes(5))));
  EXPECT_EQ(t.depth(), 3u);
  EXPECT_EQ(t.root_children(), 2u);
  std::vector<std::uint64_t> expected = {1, 2, 3, 4, 6, 7, 8};
  std::vector<std::uint64_t> found;
  for (const auto& p : scan(t.tree)) found.push_back(*Value<std::uint64_t>::from_bytes(bv(p.key)));
  EXPECT_EQ(found, expected);
  t.fx.expect_accounting({&t.tree});
}

TEST(TreeDeleteMerge, BranchMergesReleaseThePathDeepestFirstThenThePartnerThenTheParent) {
  {
    SCOPED_TRACE("underfull branch: its rebuilt page is freed at once, the committed pages queue in order");
    ThreeLevels t({4, 127});
    // The leaf of key 1 is child 0 of branch 0.
    const PageNumber leaf = *BranchAccessor(page(t.fx, t.branches[0]).memory(), 8).child_page(0);
    const PageNumber root = t.tree.get_root()->root;
    ASSERT_TRUE(t.tree.remove(bv(u64_bytes(1))));
    EXPECT_EQ(t.fx.freed_list(), (std::vector<PageNumber>{leaf, t.branches[0], t.branches[1], root}));
  }
  {
    SCOPED_TRACE("collapsed branch");
    ThreeLevels t({3, 2, 3});
    // The leaf of key 5 is child 1 of the middle branch. Its partner, `branches[0]`, is on its
    // left.
    const PageNumber leaf = *BranchAccessor(page(t.fx, t.branches[1]).memory(), 8).child_page(1);
    const PageNumber root = t.tree.get_root()->root;
    ASSERT_TRUE(t.tree.remove(bv(u64_bytes(5))));
    EXPECT_EQ(t.fx.freed_list(), (std::vector<PageNumber>{leaf, t.branches[1], t.branches[0], root}));
  }
}

// Removing 15 empties B. The root is left with one child, so A becomes the root with its stored
// slot checksum and length 1.
TEST(TreeDeleteMerge, CollapsedRootBranchHandsOverItsOnlyChild) {
  TreeFixture fx;
  const PageNumber a = leaf_u64(fx, {5}, 3000), b = leaf_u64(fx, {15}, 3000);
  const PageNumber root = fx.build_branch({a, b}, {u64_bytes(5)}, kU64Bytes);
  auto tree = fx.tree(kU64Bytes, BtreeHeader{root, PENDING_CHECKSUM, 2});
  fx.commit({&tree});
  tree = fx.tree(kU64Bytes, tree.get_root());
  const Checksum128 a_checksum = *BranchAccessor(page(fx, root).memory(), 8).child_checksum(0);
  ASSERT_TRUE(tree.remove(bv(u64_bytes(15))));
  EXPECT_EQ(tree.get_root(), (BtreeHeader{a, a_checksum, 1}));
}

}  // namespace
}  // namespace pelm::test
