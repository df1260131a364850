// Leaf and branch builders over the fake page store: sizes, split points, multi-page blocks.
#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace pelm::test {
namespace {

// An empty width means variable-width keys or values, each costing a 4-byte offset entry per pair.
constexpr Width kVar = std::nullopt;

// A pair of exactly `size` key + value bytes with a one-letter key.
Pair sized(char key, std::size_t size) { return {Bytes{static_cast<std::uint8_t>(key)}, Bytes(size - 1, 'v')}; }

// Reads every pair of a built leaf back as a Pair of copied key and value bytes, in stored order.
std::vector<Pair> pairs_of(const PageMut& page, Width kw, Width vw) {
  const LeafAccessor acc(page.memory(), kw, vw);
  std::vector<Pair> out;
  for (std::size_t i = 0; i < acc.num_pairs(); ++i)
    out.push_back({to_bytes(acc.entry(i)->key), to_bytes(acc.entry(i)->value)});
  return out;
}

TEST(LeafBuilderSplit, DivisionFollowsTheRunningHalf) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t left_pairs;
  };
  // Sizes are key plus value bytes per pair. The left page takes pairs up to the first one whose
  // running sum reaches half the total, but leaves at least one pair for the right. With 60 of 100
  // the half is reached at once, so 1 pair goes left. With four 25s the sum reaches 50 at the
  // second pair, so 2 go left. With 10 10 10 70 it is reached only at the last pair, so 3 stay
  // left. Any two pairs split one and one.
  const std::vector<Case> cases = {
      {"10 10 10 70: the half is reached only by the last pair", {10, 10, 10, 70}, 3},
      {"60 10 10 20: the first pair reaches the half", {60, 10, 10, 20}, 1},
      {"two pairs: one each", {3000, 3000}, 1},
      {"two unequal pairs: one each", {10, 5000}, 1},
      {"equal pairs: half and half", {25, 25, 25, 25}, 2},
  };
  for (const auto& c : cases) {
    TreeFixture fx;
    // The builder is given the pair count up front, along with the fixture's memory and allocated
    // set.
    LeafBuilder builder(*fx.mem, *fx.allocated, c.sizes.size(), kVar, kVar);
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) pairs.push_back(sized(static_cast<char>('a' + i), c.sizes[i]));
    for (const auto& p : pairs) builder.push(bv(p.key), bv(p.value));
    auto split = builder.build_split();
    ASSERT_TRUE(split.has_value()) << c.name;
    const auto left = pairs_of(split->left, kVar, kVar);
    const auto right = pairs_of(split->right, kVar, kVar);
    EXPECT_EQ(left.size(), c.left_pairs) << c.name;
    EXPECT_EQ(left.size() + right.size(), pairs.size()) << c.name;
    EXPECT_EQ(split->key, left.back().key) << c.name << ": the split key is the left page's last key";
    EXPECT_EQ(right.back(), pairs.back()) << c.name;
  }
}

TEST(LeafBuilderSize, SplitOnlyAboveAPageWithTwoPairs) {
  TreeFixture fx;
  {
    LeafBuilder one(*fx.mem, *fx.allocated, 1, kVar, kVar);
    // One pair of 12288 bytes, plus the 4-byte header and its two offsets, is just over three
    // pages, so the block is order 2: four pages.
    const Pair big = sized('a', 3 * 4096);
    one.push(bv(big.key), bv(big.value));
    EXPECT_FALSE(one.should_split()) << "a single pair is never split";
    auto page = one.build();
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->page_number().page_order, 2) << "3 pages round up to a 4-page block";
    EXPECT_EQ(page->memory().size(), 4u * 4096);
  }
  struct Case {
    std::size_t a, b;
    bool split;
  };
  // Two var/var pairs need 4 + 16 + a + b bytes.
  for (const auto& c : std::vector<Case>{{2000, 2076, false}, {2000, 2077, true}}) {
    LeafBuilder two(*fx.mem, *fx.allocated, 2, kVar, kVar);
    const Pair x = sized('a', c.a), y = sized('b', c.b);
    two.push(bv(x.key), bv(x.value));
    two.push(bv(y.key), bv(y.value));
    // The 4-byte header plus two key offsets and two value offsets of 4 bytes each add 20. So 2000
    // + 2076 + 20 = 4096 fills one page exactly and does not split, while one byte more, 4097,
    // does.
    EXPECT_EQ(two.required_bytes(), 20 + c.a + c.b);
    EXPECT_EQ(two.should_split(), c.split) << c.b;
  }
}

TEST(LeafBuilderFailure, AllocationErrorsAreReturned) {
  TreeFixture fx;
  // Two 3000-byte pairs exceed one page, so the build splits and needs two pages. The failing
  // second allocation surfaces as an Io error from build_split.
  fx.mem->fail_nth_allocation(2);
  LeafBuilder builder(*fx.mem, *fx.allocated, 2, kVar, kVar);
  const Pair x = sized('a', 3000), y = sized('b', 3000);
  builder.push(bv(x.key), bv(x.value));
  builder.push(bv(y.key), bv(y.value));
  auto split = builder.build_split();
  ASSERT_FALSE(split.has_value());
  EXPECT_TRUE(split.error().is<StorageError::Io>());
  // A later build against the same store reports PreviousIo rather than succeeding.
  LeafBuilder after(*fx.mem, *fx.allocated, 1, kVar, kVar);
  after.push(bv(x.key), bv(x.value));
  EXPECT_TRUE(after.build().error().is<StorageError::PreviousIo>());
}

TEST(BranchBuilderSplit, PromotesTheMiddleKey) {
  struct Case {
    std::size_t keys;
    std::size_t left_keys;
  };
  // With k keys the left page keeps floor(k/2) keys and the next key is promoted. For example,
  // with 5 keys (10 to 50), 30 is promoted: the left keeps 10 and 20 with children 100 to 102, and
  // the right keeps 40 and 50 with children 103 to 105.
  for (const auto& c : std::vector<Case>{{5, 2}, {4, 2}, {3, 1}}) {
    TreeFixture fx;
    BranchBuilder builder(*fx.mem, *fx.allocated, c.keys + 1, 8);
    std::vector<Bytes> keys;
    // Child i gets page index 100 + i and checksum i, so the checks below can tell which child
    // landed on which side.
    for (std::size_t i = 0; i <= c.keys; ++i)
      builder.push_child(PageNumber(0, static_cast<std::uint32_t>(100 + i), 0), i);
    for (std::size_t i = 0; i < c.keys; ++i) keys.push_back(u64_bytes(10 * (i + 1)));
    for (const auto& k : keys) builder.push_key(bv(k));
    auto split = builder.build_split();
    ASSERT_TRUE(split.has_value());
    const BranchAccessor left(split->left.memory(), 8), right(split->right.memory(), 8);
    EXPECT_EQ(left.num_keys(), c.left_keys);
    EXPECT_EQ(right.num_keys(), c.keys - c.left_keys - 1);
    EXPECT_EQ(split->key, keys[c.left_keys]) << "key g is promoted and written into neither page";
    for (std::size_t i = 0; i <= left.num_keys(); ++i) EXPECT_EQ(left.child_page(i)->page_index, 100 + i);
    for (std::size_t i = 0; i <= right.num_keys(); ++i) {
      // Right child i was child left_keys + 1 + i before the split, so its checksum carries that
      // same number.
      EXPECT_EQ(right.child_page(i)->page_index, 100 + c.left_keys + 1 + i);
      EXPECT_EQ(right.child_checksum(i), Checksum128(c.left_keys + 1 + i));
    }
  }
}

TEST(BranchBuilderSize, TwoHugeKeysMakeAMultiPageBranch) {
  TreeFixture fx;
  BranchBuilder builder(*fx.mem, *fx.allocated, 3, kVar);
  const Bytes a(3000, 'a'), b(3000, 'b');
  for (std::uint32_t i = 0; i < 3; ++i) builder.push_child(PageNumber(0, i, 0), PENDING_CHECKSUM);
  builder.push_key(bv(a));
  builder.push_key(bv(b));
  // The 8 header bytes plus the first child's checksum and page number (24) give 32. Each variable
  // key adds its own bytes plus 28: a child's 16 + 8 and a 4-byte offset. That makes 32 + 6000 +
  // 56 = 6088, more than one page.
  EXPECT_EQ(builder.required_bytes(), 32u + 6000 + 2 * 28);
  EXPECT_FALSE(builder.should_split()) << "fewer than 3 keys never split";
  auto page = builder.build();
  ASSERT_TRUE(page.has_value());
  // 6088 bytes need two pages, so the block is order 1.
  EXPECT_EQ(page->page_number().page_order, 1);
  // Key 1 lies past the first 4096 bytes, and it is read back whole.
  EXPECT_EQ(to_bytes(*BranchAccessor(page->memory(), kVar).key(1)), b);
}

}  // namespace
}  // namespace pelm::test
