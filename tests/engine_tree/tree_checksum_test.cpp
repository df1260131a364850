// Page checksums: the commit's pass over this transaction's pages, verification of stored trees,
// the layout faults both report, and the dirty-leaf visit.
#include <gtest/gtest.h>

#include "tree_fixture.h"
#include "util/le.h"

namespace pelm::test {
namespace {

// `ByteView` as a key or value type gives a variable-width column. `std::uint64_t` gives a fixed
// 8-byte one.
const TreeLayout kU64Bytes = TreeLayout::of<std::uint64_t, ByteView>();
const TreeLayout kU64U64 = TreeLayout::of<std::uint64_t, std::uint64_t>();
const TreeLayout kBytesBytes = TreeLayout::of<ByteView, ByteView>();
// An empty width means variable length wherever a width is passed to an accessor or to `RawBtree`.
constexpr Width kVar = std::nullopt;

// Dereferences the lookup without checking it, so `p` must be a page the fake memory holds.
PageRef page(TreeFixture& fx, PageNumber p) { return *fx.mem->get_page_extended(p, PageHint::None); }

// The span is measured from the page start to the last byte of the last pair. Fixed/var: 4 + 8
// (two 4-byte value ends) + 16 key bytes + 5 + 7 value bytes = 40. Var/var: 4 + 16 offset bytes
// for two pairs + 3 + 9 + 2 + 0 data bytes = 34.
TEST(Checksums, SpanEndsWhereTheLastItemEnds) {
  struct Case {
    const char* name;
    TreeLayout layout;
    std::vector<Pair> pairs;
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {"fixed/fixed: 4 + n(k + v)", kU64U64, {{u64_bytes(1), u64_bytes(2)}, {u64_bytes(3), u64_bytes(4)}}, 4 + 2 * 16},
      {"fixed/var", kU64Bytes, {{u64_bytes(1), Bytes(5, 'v')}, {u64_bytes(3), Bytes(7, 'w')}}, 4 + 8 + 16 + 12},
      {"var/fixed", TreeLayout::of<ByteView, std::uint64_t>(), {{Bytes(3, 'a'), u64_bytes(1)}}, 4 + 4 + 3 + 8},
      {"var/var", kBytesBytes, {{Bytes(3, 'a'), Bytes(9, 'v')}, {Bytes(2, 'b'), {}}}, 4 + 16 + 14},
  };
  for (const auto& c : cases) {
    TreeFixture fx;
    const PageNumber leaf = fx.build_leaf(c.pairs, c.layout);
    // Key and value widths are passed separately, because the offset table's size depends on which
    // of them is variable.
    auto end = checksums::leaf_span_end(page(fx, leaf).memory(), leaf, c.layout.key_width, c.layout.value_width);
    ASSERT_TRUE(end.has_value()) << c.name;
    EXPECT_EQ(*end, c.end) << c.name;
  }
}

// A root that is already committed has no dirty pages. The pass returns the same header, and the
// default (all-zero) counters show that no page was read or checked out.
TEST(Checksums, CommittedRootComputesNothing) {
  TreeFixture fx;
  auto tree = fx.tree(kU64Bytes);
  ASSERT_TRUE(tree.insert(bv(u64_bytes(1)), bv(Bytes(5, 'v'))));
  fx.commit({&tree});
  // Reopening from the committed header makes every page of the tree belong to an earlier
  // transaction.
  tree = fx.tree(kU64Bytes, tree.get_root());
  const auto before = tree.get_root();
  fx.mem->reset_counters();
  auto header = tree.finalize_dirty_checksums();
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(*header, before);
  EXPECT_EQ(fx.mem->counters(), FakeTransactionalMemory::Counters{}) << "no page is read";
}

// One u64 key and a 5-byte value use 4 + 4 (one value end) + 8 + 5 = 21 bytes. Only those bytes
// are hashed.
TEST(Checksums, LeafRootChecksumCoversItsUsedBytesOnly) {
  TreeFixture fx;  // fresh blocks hold stale bytes past the used ones
  auto tree = fx.tree(kU64Bytes);
  ASSERT_TRUE(tree.insert(bv(u64_bytes(1)), bv(Bytes(5, 'v'))));
  auto header = tree.finalize_dirty_checksums();
  ASSERT_TRUE(header.has_value() && header->has_value());
  const auto bytes = fx.mem->raw_bytes((*header)->root);
  const std::size_t used = 4 + 4 + 8 + 5;
  EXPECT_EQ((*header)->checksum, xxh3_checksum(ByteView(bytes).first(used)));
  // The finalized header, with its real checksum, replaces the pending one inside the tree.
  EXPECT_EQ(tree.get_root(), *header) << "the tree keeps the finalized header";
  EXPECT_NE(bytes[used], 0) << "stale bytes after the span, not covered";
}

// Six 1500-byte values need a branch root over several leaves. After a commit, each child slot
// holds a final checksum, and those values are recorded before the edit.
TEST(Checksums, OnlyTheSlotsOfThisTransactionsChildrenChange) {
  TreeFixture fx;
  auto tree = fx.tree(kU64Bytes);
  for (std::uint64_t k = 0; k < 6; ++k) ASSERT_TRUE(tree.insert(bv(u64_bytes(k)), bv(Bytes(1500, 'x'))));
  fx.commit({&tree});
  tree = fx.tree(kU64Bytes, tree.get_root());
  // The 8 is the fixed key width of u64 keys, which the branch needs to find its child slots.
  const BranchAccessor committed(page(fx, tree.get_root()->root).memory(), 8);
  std::vector<Checksum128> before;
  for (std::size_t i = 0; i < committed.count_children(); ++i) before.push_back(*committed.child_checksum(i));

  ASSERT_TRUE(tree.insert(bv(u64_bytes(0)), bv(Bytes(1500, 'y'))));  // rewrites the first leaf and the root
  auto header = tree.finalize_dirty_checksums();
  ASSERT_TRUE(header.has_value());
  const PageRef root = page(fx, (*header)->root);
  const BranchAccessor branch(root.memory(), 8);
  ASSERT_EQ(branch.count_children(), before.size());
  EXPECT_NE(*branch.child_checksum(0), before[0]);
  EXPECT_NE(*branch.child_checksum(0), PENDING_CHECKSUM);
  for (std::size_t i = 1; i < before.size(); ++i) EXPECT_EQ(*branch.child_checksum(i), before[i]) << i;
  // The root's own checksum covers only its used span, `total_length` bytes.
  EXPECT_EQ((*header)->checksum, xxh3_checksum(root.memory().first(*branch.total_length())));
  // `AllFinal` fails if any slot or header is still `PENDING_CHECKSUM`.
  auto shape = testing::check_tree(*fx.mem, *header, kU64Bytes, ChecksumRule::AllFinal);
  EXPECT_TRUE(shape.has_value()) << shape.error();
}

// The pass only hashes leaves: checking one out would make a page the write buffer already spilled
// dirty again and write it twice. A branch is checked out only to take its children's checksums.
TEST(Checksums, OnlyBranchesWithDirtyChildrenAreCheckedOut) {
  // `checked_out` is the expected number of in-place checkouts during the pass. It is 0 for a leaf
  // root, whose hash goes straight into the header, and 1 where only the root branch needs its
  // slots written.
  struct Case {
    const char* name;
    bool commit_first;  // the leaves but the first stay committed
    std::uint64_t keys;
    std::uint64_t checked_out;
  };
  const std::vector<Case> cases = {
      {"a leaf root", false, 1, 0},
      {"a branch over dirty leaves", false, 6, 1},
      {"a branch over one dirty leaf", true, 6, 1},
  };
  for (const auto& c : cases) {
    TreeFixture fx;
    auto tree = fx.tree(kU64Bytes);
    for (std::uint64_t k = 0; k < c.keys; ++k) ASSERT_TRUE(tree.insert(bv(u64_bytes(k)), bv(Bytes(1500, 'x'))));
    if (c.commit_first) {
      fx.commit({&tree});
      tree = fx.tree(kU64Bytes, tree.get_root());
      // Re-inserting key 0 dirties only the first leaf and, by copy-on-write, the root. The other
      // leaves stay committed.
      ASSERT_TRUE(tree.insert(bv(u64_bytes(0)), bv(Bytes(1500, 'y'))));
    }
    fx.mem->reset_counters();
    auto header = tree.finalize_dirty_checksums();
    ASSERT_TRUE(header.has_value() && header->has_value()) << c.name;
    // The `in_place` counter counts pages checked out for writing. Zero allocations shows the pass
    // writes no new pages.
    EXPECT_EQ(fx.mem->counters().in_place, c.checked_out) << c.name;
    EXPECT_EQ(fx.mem->counters().allocations, 0u) << c.name;
    auto shape = testing::check_tree(*fx.mem, *header, kU64Bytes, ChecksumRule::AllFinal);
    EXPECT_TRUE(shape.has_value()) << c.name << ": " << shape.error();
  }
}

// Flipping a byte inside a page's hashed span breaks verification. Flipping one just past the span
// does not.
TEST(Checksums, VerificationFindsChangedBytesInsideSpansOnly) {
  TreeFixture fx;
  auto tree = fx.tree(kU64Bytes);
  for (std::uint64_t k = 0; k < 6; ++k) ASSERT_TRUE(tree.insert(bv(u64_bytes(k)), bv(Bytes(1500, 'x'))));
  fx.commit({&tree});
  const BtreeHeader header = *tree.get_root();
  // Builds a fresh `RawBtree` on each call, so every verification reads the current raw bytes.
  auto verify = [&] { return *RawBtree(header, 8, kVar, fx.mem).verify_checksum(); };
  // An empty tree, with no root header, verifies as valid.
  EXPECT_TRUE(*RawBtree(std::nullopt, 8, kVar, fx.mem).verify_checksum());
  EXPECT_TRUE(verify());

  const BranchAccessor root(page(fx, header.root).memory(), 8);
  const PageNumber leaf = *root.child_page(1);
  const std::size_t leaf_end = LeafAccessor(page(fx, leaf).memory(), 8, kVar).total_length();
  struct Case {
    const char* name;
    PageNumber page;
    std::size_t offset;
    bool still_valid;
  };
  const std::vector<Case> cases = {
      {"a value byte of a leaf", leaf, leaf_end - 1, false},
      {"past the leaf's span", leaf, leaf_end, true},
      {"a child slot of the root", header.root, 30, false},
      {"past the root's span", header.root, *root.total_length() + 1, true},
  };
  for (const auto& c : cases) {
    // A reference into the fake memory's storage, so the XOR changes the stored page itself.
    auto& bytes = fx.mem->raw_bytes(c.page);
    bytes[c.offset] ^= 0x5A;
    EXPECT_EQ(verify(), c.still_valid) << c.name;
    // XOR with the same mask restores the byte, so each case starts from an intact tree.
    bytes[c.offset] ^= 0x5A;
  }
}

// Each case writes `value` as `width` little-endian bytes at `offset`. Offset 2 is the 2-byte
// count, so 1500 pairs fail at pair index 1499 and 200 keys at key index 199. Offsets 16 and 56
// hold the last end offset.
TEST(Checksums, LayoutFaultsAreCorruptedInTheCommitPassAndFalseInVerification) {
  struct Case {
    const char* name;
    bool branch;
    std::size_t offset;
    std::uint32_t value;
    int width;
    std::string text;  // with {} for the page number
  };
  const std::vector<Case> cases = {
      {"leaf without pairs", false, 2, 0, 2, "Leaf page {} corrupted. Number of pairs is zero"},
      {"leaf offset entry past the page", false, 2, 1500, 2,
       "Leaf page {} corrupted. Couldn't find offset for pair 1499"},
      {"leaf end past the page", false, 16, 5000, 4,
       "Leaf page {} corrupted. Last offset 5000 beyond end of data 4096"},
      {"branch without keys", true, 2, 0, 2, "Branch page {} corrupted. Number of keys is zero"},
      {"branch offset entry past the page", true, 2, 200, 2, "Branch page {} corrupted. Can't find offset for key 199"},
      {"branch end past the page", true, 56, 9000, 4,
       "Branch page {} corrupted. Last offset 9000 beyond end of data 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture fx;
    // var/var leaves of two pairs; a branch of one variable key over two of them.
    const PageNumber a = fx.build_leaf({{Bytes(1, 'a'), Bytes(3, 'x')}, {Bytes(1, 'b'), Bytes(3, 'y')}}, kBytesBytes);
    const PageNumber b = fx.build_leaf({{Bytes(1, 'c'), Bytes(3, 'z')}}, kBytesBytes);
    const PageNumber root = fx.build_branch({a, b}, {Bytes(1, 'b')}, kBytesBytes);
    const PageNumber damaged = c.branch ? root : a;
    auto& bytes = fx.mem->raw_bytes(damaged);
    // Writes only the low `width` bytes of `value`, least significant byte first.
    for (int i = 0; i < c.width; ++i) bytes[c.offset + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
    // `{}` in the case text is replaced by the damaged page's number.
    const std::string expected = fmt::format(fmt::runtime(c.text), damaged);

    // A pending root checksum makes the pass treat the fixture-built pages as this transaction's
    // pages and walk them.
    auto tree = fx.tree(kBytesBytes, BtreeHeader{root, PENDING_CHECKSUM, 3});
    auto header = tree.finalize_dirty_checksums();
    ASSERT_FALSE(header.has_value());
    // The commit pass reports layout faults as `Corrupted`, and `to_string` prefixes them with "DB
    // corrupted: ".
    EXPECT_EQ(header.error(), StorageError::corrupted(expected));
    EXPECT_EQ(header.error().to_string(), "DB corrupted: " + expected);

    // Once the pages are committed, verification reads the same faults. It answers `false` rather
    // than returning an error.
    fx.mem->commit();
    EXPECT_FALSE(*RawBtree(BtreeHeader{root, 0, 3}, kVar, kVar, fx.mem).verify_checksum());
  }
}

TEST(Checksums, CommitPassRequiresPagesOfThisTransaction) {
  TreeFixture fx;
  auto tree = fx.tree(kU64Bytes);
  ASSERT_TRUE(tree.insert(bv(u64_bytes(1)), bv(Bytes(5, 'v'))));
  fx.commit({&tree});
  // `finalize_dirty_checksums_helper` asserts that the page is uncommitted. A committed root ends
  // the process with that assertion message; the parentheses are escaped for the death-test regex.
  EXPECT_DEATH((void)tree.finalize_dirty_checksums_helper(tree.get_root()->root),
               "assertion failed: self.mem.uncommitted\\(page_number\\)");
}

TEST(DirtyLeaves, OnlyLeavesWrittenInThisTransactionAreVisited) {
  TreeFixture fx;
  auto tree = fx.tree(kU64Bytes);
  // Nine 1500-byte values give several leaves. Key 8 is the largest, so it lives in the last pair
  // of the last leaf.
  for (std::uint64_t k = 0; k < 9; ++k) ASSERT_TRUE(tree.insert(bv(u64_bytes(k)), bv(Bytes(1500, 'x'))));
  fx.commit({&tree});
  tree = fx.tree(kU64Bytes, tree.get_root());
  std::vector<PageNumber> visited;
  // The visitor checks that each page it gets is a leaf and records its number.
  auto visit = [&](PageMut& leaf) -> StorageResult<void> {
    EXPECT_EQ(leaf.memory()[0], LEAF);
    visited.push_back(leaf.page_number());
    return {};
  };
  ASSERT_TRUE(tree.visit_dirty_leaves(visit));
  EXPECT_TRUE(visited.empty()) << "a committed root: nothing";
  // Replacing key 8's value copies exactly one leaf, the last one, into this transaction.
  ASSERT_TRUE(tree.insert(bv(u64_bytes(8)), bv(Bytes(10, 'y'))));
  ASSERT_TRUE(tree.visit_dirty_leaves(visit));
  ASSERT_EQ(visited.size(), 1u);
  EXPECT_TRUE(fx.mem->uncommitted(visited[0]));
  const PageRef leaf = page(fx, visited[0]);
  const LeafAccessor accessor(leaf.memory(), 8, kVar);
  // The new 10-byte value is the last pair of the visited leaf.
  EXPECT_EQ(to_bytes(accessor.entry(accessor.num_pairs() - 1)->value), Bytes(10, 'y'));
}

}  // namespace
}  // namespace pelm::test
