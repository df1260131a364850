// Damaged stored pages: every tree walk reports StorageError::Corrupted (or, for verification,
// false) and never reads outside a page's block; a cycle of branches counts as a tree too deep.
#include <gtest/gtest.h>

#include "tree_fixture.h"
#include "util/le.h"

namespace pelm::test {
namespace {

// U64 keys have a fixed width of 8. The 8 passed to accessors and to `RawBtree` below is that
// width.
const TreeLayout kU64Bytes = TreeLayout::of<std::uint64_t, ByteView>();
constexpr Width kVar = std::nullopt;

// One damage written as `width` little-endian bytes of `value` at `offset`, into either the root
// or the first leaf.
struct Damage {
  const char* name;
  bool in_root;  // else in the first leaf
  std::size_t offset;
  int width;
  std::uint64_t value;  // a value of ~0 writes the root's own page number
};

// Only the error kind is compared, because messages differ between damages.
bool corrupted(const StorageError& e) { return e.is<StorageError::Corrupted>(); }

// A committed tree of 30 pairs of 1000-byte values: a root branch over several leaves.
struct TwoLevelTree {
  BtreeHeader header;
  PageNumber first_leaf;
};
// Keys 10 to 300 with 1000-byte values span several leaves under a branch root. The first leaf is
// read from child slot 0 of the committed root.
TwoLevelTree commit_two_level_tree(TreeFixture& fx) {
  auto tree = fx.tree(kU64Bytes);
  for (std::uint64_t k = 1; k <= 30; ++k) EXPECT_TRUE(tree.insert(bv(u64_bytes(10 * k)), bv(Bytes(1000, 'v'))));
  fx.commit({&tree});
  const BtreeHeader header = *tree.get_root();
  return {header, *BranchAccessor(fx.mem->raw_bytes(header.root), 8).child_page(0)};
}

// Each damage goes into a fresh committed tree. Then every read walk, verification, insert and
// remove is run against it.
TEST(DamagedPages, EveryWalkReportsCorruption) {
  const std::vector<Damage> damages = {
      {"leaf kind byte", false, 0, 1, 7},
      {"leaf pair count beyond its block", false, 2, 2, 0xFFFF},
      {"leaf value end beyond its block", false, 4, 4, 0xFFFFFFF0},  // u64 keys: value ends start at 4
      {"branch kind byte", true, 0, 1, 0},
      {"branch key count beyond its block", true, 2, 2, 5000},
      {"branch child pointing back at the root", true, 0, 8, ~0ull},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    TreeFixture fx;
    const auto [header, first_leaf] = commit_two_level_tree(fx);
    auto& bytes = fx.mem->raw_bytes(d.in_root ? header.root : first_leaf);
    std::size_t offset = d.offset;
    std::uint64_t value = d.value;
    // The sentinel points child 0 at the root itself. Walks that follow it must stop with a depth
    // error instead of looping.
    if (value == ~0ull) {
      // The key count sits at offset 2. The slot offset is derived from it.
      const std::size_t k = util::load_le16(bytes.data() + 2);
      offset = 24 + 16 * k;  // child 0's page number
      value = header.root.to_le();
    }
    for (int i = 0; i < d.width; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));

    // No cache is given. `Clean` is the hint for pages that are not written.
    auto view = UntypedBtree::create(header, kU64Bytes, PageHint::Clean, nullptr, fx.mem);
    ASSERT_TRUE(view.has_value());
    auto got = view->get(bv(u64_bytes(10)));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(corrupted(got.error())) << got.error();
    // The callback must never run on damaged data. Its error must be the same one that `get`
    // reports.
    auto seen = view->visit_value(bv(u64_bytes(10)), [](ByteView) { ADD_FAILURE() << "visited a damaged tree"; });
    ASSERT_FALSE(seen.has_value());
    EXPECT_EQ(seen.error(), got.error());

    // A range may fail when it is created or at some step. Either way the failure must be
    // `Corrupted`.
    auto range = view->range();
    bool range_failed = !range.has_value();
    if (range) {
      while (auto item = range->next()) {
        if (!*item) {
          EXPECT_TRUE(corrupted(item->error())) << item->error();
          range_failed = true;
        }
      }
    }
    EXPECT_TRUE(range_failed);

    // A page walk may succeed when the damage is in a field it does not decode, so only a failure
    // is checked.
    auto visited = view->visit_pages([](const PagePath&) -> StorageResult<void> { return {}; });
    if (!visited) {
      EXPECT_TRUE(corrupted(visited.error()));
    }
    if (auto pages = AllPageNumbersBtreeIter::create(header.root, 8, fx.mem)) {
      std::size_t n = 0;
      while (auto p = pages->next()) {
        if (!*p) {
          EXPECT_TRUE(corrupted(p->error()));
          break;
        }
        // The cap stops a cycle from making the test loop forever.
        ASSERT_LT(++n, 10000u);
      }
    }
    // `verify_checksum` reports damage as `false`, not as an error.
    EXPECT_FALSE(*RawBtree(header, 8, kVar, fx.mem).verify_checksum());

    for (bool remove : {false, true}) {
      auto fresh = std::make_shared<TreeTransactionState>();
      // A fresh state object per mutation shows that the failure is recorded there.
      auto writable = UntypedBtreeMut(header, kU64Bytes, nullptr, fx.mem, fx.freed, fx.allocated, fresh);
      auto r = remove ? writable.remove(bv(u64_bytes(10))) : writable.insert(bv(u64_bytes(10)), bv(Bytes(5, 'x')));
      ASSERT_FALSE(r.has_value()) << (remove ? "remove" : "insert");
      EXPECT_TRUE(corrupted(r.error())) << r.error();
      EXPECT_TRUE(fresh->failed());
      // A failed insert or remove leaves the header, including its checksum and length, exactly as
      // it was.
      EXPECT_EQ(writable.get_root(), header);
    }
  }
}

TEST(DamagedPages, APairDamagedWithinALeafEndsAScanAfterThePairsBeforeIt) {
  // The step within a leaf has a short way for the common case: a damaged pair must still stop it.
  TreeFixture fx;
  const auto [header, first_leaf] = commit_two_level_tree(fx);
  auto& bytes = fx.mem->raw_bytes(first_leaf);
  // At least three pairs, so the damaged second pair is followed by more pairs.
  ASSERT_GE(util::load_le16(bytes.data() + 2), 3u);
  util::store_le32(bytes.data() + 8, 0xFFFFFFF0);  // the second pair's value end (u64 keys: value ends start at 4)

  auto view = UntypedBtree::create(header, kU64Bytes, PageHint::Clean, nullptr, fx.mem);
  ASSERT_TRUE(view.has_value());
  for (bool visit : {false, true}) {
    SCOPED_TRACE(visit ? "next_visit" : "next");
    auto range = view->range();
    ASSERT_TRUE(range.has_value());
    std::vector<std::string> seen;  // "pair" for each pair yielded, the error's text for an error
    while (true) {
      if (visit) {
        auto step = range->next_visit([&](ByteView, ByteView) { seen.emplace_back("pair"); });
        if (!step) break;
        if (!*step) seen.push_back(corrupted(step->error()) ? "corrupted" : step->error().to_string());
      } else {
        auto item = range->next();
        if (!item) break;
        seen.push_back(!*item ? (corrupted(item->error()) ? "corrupted" : item->error().to_string()) : "pair");
      }
      // Bounds the loop in case the range keeps yielding after the error.
      ASSERT_LT(seen.size(), 100u);
    }
    // The first pair is yielded, then one `Corrupted` item, and then the range ends: nothing after
    // the damaged pair is read.
    EXPECT_EQ(seen, (std::vector<std::string>{"pair", "corrupted"}));
  }
}

TEST(DamagedPages, EntryCountDisagreeingWithTheRootLeafIsCorruption) {
  TreeFixture fx;
  auto tree = fx.tree(kU64Bytes);
  for (std::uint64_t k = 1; k <= 3; ++k) ASSERT_TRUE(tree.insert(bv(u64_bytes(k)), bv(Bytes(10, 'v'))));
  fx.commit({&tree});
  BtreeHeader wrong = *tree.get_root();
  // The root leaf holds 3 pairs. A header length of 10 must be reported before anything is
  // removed.
  wrong.length = 10;
  auto damaged = fx.tree(kU64Bytes, wrong);
  auto r = damaged.remove(bv(u64_bytes(2)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StorageError::corrupted(
                           fmt::format("Tree corrupted. Root {} holds 3 entries, its header says 10", wrong.root)));
}

// Child 0 of the root is pointed at page r9.999/0, which the fake memory never allocated.
TEST(DamagedPages, AChildOutsideTheStoreIsReported) {
  TreeFixture fx;
  auto tree = fx.tree(kU64Bytes);
  for (std::uint64_t k = 1; k <= 30; ++k) ASSERT_TRUE(tree.insert(bv(u64_bytes(10 * k)), bv(Bytes(1000, 'v'))));
  fx.commit({&tree});
  auto& root = fx.mem->raw_bytes(tree.get_root()->root);
  const std::size_t k = util::load_le16(root.data() + 2);
  // Slot offset 24 + 16k for a root of k keys, with k read at offset 2, as in the sentinel case
  // above.
  util::store_le64(root.data() + 24 + 16 * k, PageNumber(9, 999, 0).to_le());
  auto view = UntypedBtree::create(tree.get_root(), kU64Bytes, PageHint::Clean, nullptr, fx.mem);
  auto got = view->get(bv(u64_bytes(10)));
  ASSERT_FALSE(got.has_value());
  // The page number is printed as r<region>.<index>/<order>.
  EXPECT_EQ(got.error(), StorageError::corrupted("page r9.999/0 is not allocated"));
  auto seen = view->visit_value(bv(u64_bytes(10)), [](ByteView) {});
  ASSERT_FALSE(seen.has_value());
  EXPECT_EQ(seen.error(), got.error());
}

}  // namespace
}  // namespace pelm::test
