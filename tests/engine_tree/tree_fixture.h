// A write transaction in miniature over the fake page store: the freed-pages list, the
// allocated-pages tracker and the shared tree state one transaction gives its trees, with a fake
// commit and the page accounting checks the tree tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pelm/testing/fake_transactional_memory.h"
#include "pelm/testing/tree_checker.h"
#include "tree_store/btree.h"
#include "tree_store/branch_page.h"
#include "tree_store/leaf_page.h"

namespace pelm {
inline void PrintTo(const PageNumber& page, std::ostream* os) { *os << page.to_string(); }
}  // namespace pelm

namespace pelm::test {

using Bytes = std::vector<std::uint8_t>;
using testing::ChecksumRule;
using testing::FakeTransactionalMemory;

inline ByteView bv(const Bytes& b) { return {b.data(), b.size()}; }
inline Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }
inline Bytes u64_bytes(std::uint64_t v) {
  const auto a = Value<std::uint64_t>::as_bytes(v);
  return Bytes(a.begin(), a.end());
}
inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Pair {
  Bytes key;
  Bytes value;
};

class TreeFixture {
 public:
  std::shared_ptr<FakeTransactionalMemory> mem = FakeTransactionalMemory::create();
  std::shared_ptr<FreedPagesList> freed = std::make_shared<FreedPagesList>();
  std::shared_ptr<AllocatedPagesTracker> allocated =
      std::make_shared<AllocatedPagesTracker>(PageTrackerPolicy::track());
  std::shared_ptr<TreeTransactionState> state = std::make_shared<TreeTransactionState>();

  UntypedBtreeMut tree(TreeLayout layout, std::optional<BtreeHeader> root = std::nullopt) {
    return UntypedBtreeMut(root, layout, nullptr, mem, freed, allocated, state);
  }
  template <StoredKey K, StoredValue V>
  BtreeMut<K, V> typed_tree(std::optional<BtreeHeader> root = std::nullopt) {
    return BtreeMut<K, V>(root, nullptr, mem, freed, allocated, state);
  }

  std::vector<PageNumber> freed_list() { return *freed->lock(); }

  // Every page allocated is reachable from one of the trees or on the freed-pages list, exactly
  // once; the freed list holds committed pages only; the tracker holds exactly the pages
  // allocated in this transaction and still allocated.
  void expect_accounting(const std::vector<const UntypedBtreeMut*>& trees) {
    std::vector<PageNumber> accounted;
    for (const auto* t : trees) {
      auto shape = testing::check_tree(*mem, t->get_root(), t->layout(), ChecksumRule::PendingWhileUncommitted);
      ASSERT_TRUE(shape.has_value()) << shape.error();
      accounted.insert(accounted.end(), shape->pages.begin(), shape->pages.end());
    }
    const auto on_list = freed_list();
    for (const PageNumber p : on_list)
      EXPECT_FALSE(mem->uncommitted(p)) << "uncommitted page on the freed list " << p.to_string();
    accounted.insert(accounted.end(), on_list.begin(), on_list.end());
    std::sort(accounted.begin(), accounted.end());
    EXPECT_TRUE(std::adjacent_find(accounted.begin(), accounted.end()) == accounted.end())
        << "a page is reachable twice or both reachable and freed";
    EXPECT_EQ(accounted, mem->allocated_pages()) << "allocated pages that are neither reachable nor freed";

    std::vector<PageNumber> tracked;
    {
      auto tracker = allocated->lock();
      tracked.assign(tracker->pages().begin(), tracker->pages().end());
    }
    std::sort(tracked.begin(), tracked.end());
    std::vector<PageNumber> uncommitted;
    for (const PageNumber p : mem->allocated_pages()) {
      if (mem->uncommitted(p)) uncommitted.push_back(p);
    }
    EXPECT_EQ(tracked, uncommitted) << "the tracker disagrees with the pages allocated in this transaction";
  }

  // The commit of a transaction whose trees are `trees`: checksums computed and verified, the
  // fake store's pages committed, the freed pages released, a fresh tracker.
  void commit(const std::vector<UntypedBtreeMut*>& trees) {
    for (auto* t : trees) {
      auto header = t->finalize_dirty_checksums();
      ASSERT_TRUE(header.has_value()) << header.error();
      auto shape = testing::check_tree(*mem, *header, t->layout(), ChecksumRule::AllFinal);
      ASSERT_TRUE(shape.has_value()) << shape.error();
      auto verified = RawBtree(*header, t->layout().key_width, t->layout().value_width, mem).verify_checksum();
      ASSERT_TRUE(verified.has_value() && *verified);
    }
    mem->commit();
    mem->release_committed(freed_list());
    freed->lock()->clear();
    allocated = std::make_shared<AllocatedPagesTracker>(PageTrackerPolicy::track());
  }

  // Leaves built directly (uncommitted), for tests that need exact page contents.
  PageNumber build_leaf(const std::vector<Pair>& pairs, TreeLayout layout) {
    LeafBuilder builder(*mem, *allocated, pairs.size(), layout.key_width, layout.value_width);
    for (const auto& p : pairs) builder.push(bv(p.key), bv(p.value));
    auto page = builder.build();
    EXPECT_TRUE(page.has_value());
    return page->page_number();
  }
  // A branch over `children` with separators `keys`; every child slot PENDING_CHECKSUM.
  PageNumber build_branch(const std::vector<PageNumber>& children, const std::vector<Bytes>& keys, TreeLayout layout) {
    BranchBuilder builder(*mem, *allocated, children.size(), layout.key_width);
    for (const auto c : children) builder.push_child(c, PENDING_CHECKSUM);
    for (const auto& k : keys) builder.push_key(bv(k));
    auto page = builder.build();
    EXPECT_TRUE(page.has_value());
    return page->page_number();
  }
};

// Every pair of a tree, in order, by a full range.
inline std::vector<Pair> scan(const UntypedBtreeMut& tree) {
  std::vector<Pair> out;
  auto range = tree.range(RangeStart::unbounded(), RangeEnd::unbounded());
  EXPECT_TRUE(range.has_value());
  if (!range) return out;
  while (auto item = range->next()) {
    EXPECT_TRUE(item->has_value());
    if (!*item) break;
    out.push_back({to_bytes((*item)->key()), to_bytes((*item)->value())});
  }
  return out;
}

inline bool operator==(const Pair& a, const Pair& b) { return a.key == b.key && a.value == b.value; }
inline std::ostream& operator<<(std::ostream& os, const Pair& p) {
  return os << "(" << ::testing::PrintToString(p.key) << " -> " << p.value.size() << " bytes)";
}

}  // namespace pelm::test
