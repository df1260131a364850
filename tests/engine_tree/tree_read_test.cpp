// Read views: point lookups, the last pair, ranges between bounds, page enumeration.
#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace pelm::test {
namespace {

// Tests the tree's read paths. Stored inserts and commits keys 10, 20, …, 10n, and its view()
// opens a read-only UntypedBtree over the committed root. The tests run get, visit_value, last,
// bounded ranges and page enumeration against that view or against hand-built leaves and branches.
// They check that found values and range items outlive the view, and that a failed page read is
// returned once as Io and later as PreviousIo. Page enumeration and visit_pages must list pages in
// the order check_tree reports.
const TreeLayout kU64Bytes = TreeLayout::of<std::uint64_t, ByteView>();

// Keys 10, 20, ..., 10n with values of `value_len` bytes, committed.
struct Stored {
  TreeFixture fx;
  // fx is declared before tree, so it is constructed first; tree's initializer depends on it.
  UntypedBtreeMut tree = fx.tree(kU64Bytes);
  explicit Stored(std::size_t n, std::size_t value_len = 1500) {
    for (std::uint64_t k = 1; k <= n; ++k) {
      // Each value repeats the byte k, so key 10k has a value of all bytes equal to k.
      EXPECT_TRUE(tree.insert(bv(u64_bytes(10 * k)), bv(Bytes(value_len, static_cast<std::uint8_t>(k)))));
    }
    fx.commit({&tree});
    tree = fx.tree(kU64Bytes, tree.get_root());
  }
  UntypedBtree view() { return *UntypedBtree::create(tree.get_root(), kU64Bytes, PageHint::Clean, nullptr, fx.mem); }
};

std::vector<std::uint64_t> keys_in(BtreeRangeIter& range) {
  std::vector<std::uint64_t> out;
  while (auto item = range.next()) {
    EXPECT_TRUE(item->has_value());
    if (!*item) break;
    out.push_back(*Value<std::uint64_t>::from_bytes((*item)->key()));
  }
  // Asks three more times to show that an ended range never restarts.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(range.next().has_value()) << "an ended range stays ended";
  return out;
}

TEST(TreeLookup, EmptyTreeFetchesNothing) {
  TreeFixture fx;
  auto view = UntypedBtree::create(std::nullopt, kU64Bytes, PageHint::Clean, nullptr, fx.mem);
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->get(bv(u64_bytes(1)))->has_value());
  EXPECT_FALSE(view->last()->has_value());
  auto range = view->range();
  ASSERT_TRUE(range.has_value());
  EXPECT_FALSE(range->next().has_value());
  EXPECT_FALSE(range->next().has_value());
  // An empty tree has no root, so no page is read at all.
  EXPECT_EQ(fx.mem->counters().reads, 0u);
}

TEST(TreeLookup, FindsStoredKeysAcrossLevels) {
  Stored s(30);
  auto view = s.view();
  auto shape = testing::check_tree(*s.fx.mem, s.tree.get_root(), kU64Bytes, ChecksumRule::AllFinal);
  // Thirty 1500-byte values cannot fit one page, so the tree has at least two levels.
  ASSERT_GE(shape->depth, 2u);
  for (std::uint64_t k = 1; k <= 30; ++k) {
    auto found = view.get(bv(u64_bytes(10 * k)));
    ASSERT_TRUE(found.has_value() && found->has_value()) << k;
    EXPECT_EQ(to_bytes((*found)->bytes()), Bytes(1500, static_cast<std::uint8_t>(k)));
    EXPECT_EQ((*found)->kind(), EitherPageKind::ReadOnly);
  }
  // The absent keys lie below every key, between keys, above every key, and at the maximum u64.
  for (std::uint64_t absent : {0ull, 5ull, 15ull, 305ull, ~0ull})
    EXPECT_FALSE(view.get(bv(u64_bytes(absent)))->has_value());

  // The same answers from a lookup that only visits the value.
  for (std::uint64_t k = 0; k <= 310; k += 5) {
    std::optional<Bytes> seen;
    auto found = view.visit_value(bv(u64_bytes(k)), [&](ByteView v) { seen.emplace(to_bytes(v)); });
    ASSERT_TRUE(found.has_value()) << k;
    // For example, 150 is stored, while 155, 305 and 310 are not.
    const bool stored = k % 10 == 0 && k >= 10 && k <= 300;
    EXPECT_EQ(*found, stored) << k;
    EXPECT_EQ(seen, stored ? std::optional(Bytes(1500, static_cast<std::uint8_t>(k / 10))) : std::nullopt) << k;
  }
}

// The guard of a found value keeps its leaf alive on its own, also when that leaf is the root the
// view only lends to its lookups.
TEST(TreeLookup, FoundValueOutlivesTheView) {
  struct Case {
    const char* name;
    std::size_t pairs;
    std::uint64_t key;
  };
  // Two 1500-byte values fit one page, so the first case's root is itself the leaf.
  for (const Case& c : {Case{"root leaf", 2, 20}, Case{"leaf below branches", 30, 170}}) {
    SCOPED_TRACE(c.name);
    Stored s(c.pairs);
    std::optional<RawAccessGuard> kept;
    {
      auto view = s.view();
      auto found = view.get(bv(u64_bytes(c.key)));
      ASSERT_TRUE(found.has_value() && found->has_value());
      // The guard is moved out before the view and the lookup result go out of scope.
      kept.emplace(std::move(**found));
      EXPECT_EQ(to_bytes(kept->bytes()), Bytes(1500, static_cast<std::uint8_t>(c.key / 10)));
    }
    EXPECT_EQ(to_bytes(kept->bytes()), Bytes(1500, static_cast<std::uint8_t>(c.key / 10)));
  }
}

TEST(TreeLookup, SeparatorKeysLiveInTheLeftChild) {
  TreeFixture fx;
  const PageNumber left =
      fx.build_leaf({{u64_bytes(5), text_bytes("L5")}, {u64_bytes(10), text_bytes("L10")}}, kU64Bytes);
  const PageNumber right =
      fx.build_leaf({{u64_bytes(11), text_bytes("R11")}, {u64_bytes(50), text_bytes("R50")}}, kU64Bytes);
  const PageNumber root = fx.build_branch({left, right}, {u64_bytes(10)}, kU64Bytes);
  auto view = *UntypedBtree::create(BtreeHeader{root, PENDING_CHECKSUM, 4}, kU64Bytes, PageHint::None, nullptr, fx.mem);
  auto in_page = [&](std::uint64_t k) { return (*view.get(bv(u64_bytes(k))))->page_number(); };
  EXPECT_EQ(in_page(10), left);
  // Key 10 equals the separator and is found in the left leaf.
  EXPECT_EQ(in_page(50), right) << "greater than every separator: the last child";
  auto last = view.last();
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(to_bytes((*last)->first.bytes()), u64_bytes(50));
  EXPECT_EQ(to_bytes((*last)->second.bytes()), text_bytes("R50"));
}

TEST(TreeLookup, ChildFetchErrorPropagates) {
  Stored s(30);
  auto view = s.view();
  // The next page read fails during the lookup below.
  s.fx.mem->fail_nth_read(1);
  auto found = view.get(bv(u64_bytes(150)));
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().is<StorageError::Io>());
  // After the failure, last() and visit_value return PreviousIo, and the visitor is never called.
  EXPECT_TRUE(view.last().error().is<StorageError::PreviousIo>());
  auto seen = view.visit_value(bv(u64_bytes(150)), [](ByteView) { ADD_FAILURE() << "visited after a failed read"; });
  ASSERT_FALSE(seen.has_value());
  EXPECT_TRUE(seen.error().is<StorageError::PreviousIo>());
}

TEST(TreeRange, BoundsSelectTheRightPairs) {
  Stored s(10);  // keys 10..100, two per leaf
  auto view = s.view();
  using V = std::vector<std::uint64_t>;
  struct Case {
    const char* name;
    RangeStart start;
    RangeEnd end;
    V expected;
  };
  const Bytes k10 = u64_bytes(10), k25 = u64_bytes(25), k30 = u64_bytes(30), k55 = u64_bytes(55), k100 = u64_bytes(100),
              k500 = u64_bytes(500), k0 = u64_bytes(0);
  // For example, excluding 30 leaves 10 and 20. Including 25 through 55 gives 30, 40 and 50. The
  // range from 25 up to, but not including, 30 holds no stored key.
  const std::vector<Case> cases = {
      {"full", RangeStart::unbounded(), RangeEnd::unbounded(), {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {"exclusive end at the first key", RangeStart::unbounded(), RangeEnd::excluded(bv(k10)), {}},
      {"exclusive end above every key",
       RangeStart::unbounded(),
       RangeEnd::excluded(bv(k500)),
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {"exclusive end at a stored key", RangeStart::unbounded(), RangeEnd::excluded(bv(k30)), {10, 20}},
      {"both bounds one stored key", RangeStart::included(bv(k30)), RangeEnd::included(bv(k30)), {30}},
      {"inclusive end between keys", RangeStart::included(bv(k25)), RangeEnd::included(bv(k55)), {30, 40, 50}},
      {"start above every key", RangeStart::included(bv(k500)), RangeEnd::unbounded(), {}},
      {"start below every key", RangeStart::included(bv(k0)), RangeEnd::included(bv(k30)), {10, 20, 30}},
      {"start between keys, empty interval", RangeStart::included(bv(k25)), RangeEnd::excluded(bv(k30)), {}},
      {"last key alone", RangeStart::included(bv(k100)), RangeEnd::included(bv(k100)), {100}},
      {"inclusive end below every key", RangeStart::unbounded(), RangeEnd::included(bv(k0)), {}},
  };
  for (const auto& c : cases) {
    auto range = view.range(c.start, c.end);
    ASSERT_TRUE(range.has_value()) << c.name;
    EXPECT_EQ(keys_in(*range), c.expected) << c.name;
  }
}

TEST(TreeRange, OneLeafAndManyLevelsYieldEveryPairInOrder) {
  for (std::size_t n : {1, 3, 200}) {
    // Two hundred pairs use 200-byte values, giving several levels; the smaller trees use 10-byte
    // values.
    Stored s(n, n > 100 ? 200 : 10);
    auto range = s.view().range();
    ASSERT_TRUE(range.has_value());
    std::vector<std::uint64_t> expected;
    for (std::uint64_t k = 1; k <= n; ++k) expected.push_back(10 * k);
    EXPECT_EQ(keys_in(*range), expected) << n;
  }
}

TEST(TreeRange, FailedFetchYieldsOneErrorThenNothing) {
  Stored s(10);
  auto range = s.view().range();
  ASSERT_TRUE(range.has_value());
  // The two items taken here drain the first leaf.
  ASSERT_TRUE(range->next()->has_value());
  ASSERT_TRUE(range->next()->has_value());
  s.fx.mem->fail_nth_read(1);  // the step into the second leaf
  auto item = range->next();
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(item->has_value());
  EXPECT_TRUE(item->error().is<StorageError::Io>());
  // After the one error item the range yields nothing.
  EXPECT_FALSE(range->next().has_value());
}

TEST(TreeRange, ItemsOutliveTheRangeAndTheView) {
  Stored s(10);
  std::vector<EntryGuard> kept;
  {
    auto view = s.view();
    auto range = view.range();
    while (auto item = range->next()) kept.push_back(**item);
  }
  ASSERT_EQ(kept.size(), 10u);
  // The tenth item is key 100, whose value is 1500 bytes of 10.
  EXPECT_EQ(to_bytes(kept[9].value()), Bytes(1500, 10));
}

TEST(TypedRange, YieldsTypedGuards) {
  TreeFixture fx;
  auto tree = fx.typed_tree<std::string_view, std::uint64_t>();
  // The value is length plus first character, so "a" → 1 + 97 = 98.
  for (std::string_view k : {"b", "a", "c"}) ASSERT_TRUE(tree.insert(k, k.size() + k[0]));
  auto range = tree.untyped().range(RangeStart::unbounded(), RangeEnd::unbounded());
  Range<std::string_view, std::uint64_t> typed(std::move(*range), nullptr);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  while (auto item = typed.next()) {
    ASSERT_TRUE(item->has_value());
    got.emplace_back(std::string(*(*item)->first.value()), *(*item)->second.value());
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 98}, {"b", 99}, {"c", 100}}));
}

TEST(TreePages, EnumeratedDepthFirstEachOnce) {
  Stored s(200, 200);
  auto shape = testing::check_tree(*s.fx.mem, s.tree.get_root(), kU64Bytes, ChecksumRule::AllFinal);
  ASSERT_TRUE(shape.has_value());
  ASSERT_GE(shape->depth, 2u);
  // 8 is the width of the u64 keys.
  auto iter = AllPageNumbersBtreeIter::create(s.tree.get_root()->root, 8, s.fx.mem);
  ASSERT_TRUE(iter.has_value());
  std::vector<PageNumber> pages;
  while (auto p = iter->next()) pages.push_back(**p);
  EXPECT_EQ(pages, shape->pages) << "root first, each branch before its children, children in order";

  std::vector<PageNumber> visited;
  ASSERT_TRUE(s.view().visit_pages([&](const PagePath& path) -> StorageResult<void> {
    visited.push_back(path.page_number());
    // Every path handed to the visitor starts at the root.
    EXPECT_EQ(path.pages().front(), s.tree.get_root()->root);
    return {};
  }));
  EXPECT_EQ(visited, shape->pages);
}

TEST(TreePages, OneLeafTreeIsOnePageAndVisitorErrorsStopTheVisit) {
  Stored s(1);
  auto iter = AllPageNumbersBtreeIter::create(s.tree.get_root()->root, 8, s.fx.mem);
  EXPECT_EQ(**iter->next(), s.tree.get_root()->root);
  // A one-leaf tree enumerates only its root, then ends.
  EXPECT_FALSE(iter->next().has_value());

  Stored big(30);
  int calls = 0;
  auto visited = big.view().visit_pages([&](const PagePath&) -> StorageResult<void> {
    // The second call returns an error, and the visit must stop there with that error, so calls
    // stays at 2.
    if (++calls == 2) return std::unexpected(StorageError::corrupted("stop"));
    return {};
  });
  ASSERT_FALSE(visited.has_value());
  EXPECT_EQ(visited.error(), StorageError::corrupted("stop"));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pelm::test
