// Range cursors: ascending iteration over a tree between two bounds, and the enumeration of a
// tree's pages.
//
// A range holds two cursors. The left one moves forward one pair at a time and yields pairs; the
// right one is placed once, at the pair that marks the end, and never moves. Iteration ends when
// the left cursor reaches or passes the right one on the same leaf. Items are byte ranges into
// shared page buffers: nothing is copied. A range is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "page_store/page_store.h"
#include "pelm/function_ref.h"
#include "tree_store/access_guard.h"
#include "tree_store/leaf_page.h"
#include "tree_store/page_layout.h"

namespace pelm {

class TransactionGuard;
class BranchAccessor;

// One cursor position: a pair of a leaf, or the next child to visit of a branch. The parent chain
// leads to the root; each branch in it names the next child in the cursor's direction, and a
// branch with no further child that way is not kept.
class RangeIterState {
 public:
  enum class Kind : std::uint8_t { Leaf, Branch };

  static RangeIterState leaf(PageRef page, std::size_t entry, std::unique_ptr<RangeIterState> parent,
                             std::size_t depth);
  static RangeIterState branch(PageRef page, std::size_t next_child, std::unique_ptr<RangeIterState> parent,
                               std::size_t depth);

  Kind kind() const { return kind_; }
  const PageRef& page() const { return page_; }
  PageNumber page_number() const { return page_.page_number(); }
  // The entry index of a leaf position; the next child index of a branch position.
  std::size_t index() const { return index_; }
  std::size_t depth() const { return depth_; }  // 1 for the root page

  // The next position forward; none at the end of the tree.
  static StorageResult<std::optional<RangeIterState>> next(RangeIterState state, PageStore& mem,
                                                           const TreeLayout& layout);
  // Moves a leaf position to the leaf's next pair, as next() would; false (nothing changed) at the
  // leaf's last pair or on a branch position.
  bool step_within_leaf(const TreeLayout& layout);
  // The same for a leaf position whose page `leaf` reads.
  bool step_within_leaf(const LeafAccessor& leaf);

 private:
  RangeIterState(Kind kind, PageRef page, std::size_t index, std::unique_ptr<RangeIterState> parent, std::size_t depth)
      : kind_(kind), page_(std::move(page)), index_(index), parent_(std::move(parent)), depth_(depth) {}

  Kind kind_;
  PageRef page_;
  std::size_t index_;
  std::unique_ptr<RangeIterState> parent_;
  std::size_t depth_;
};

namespace btree_iters {

// A cursor together with whether its current pair belongs to the range.
struct Placed {
  bool included;
  RangeIterState cursor;
};

// The first (forward) or last (reverse) pair of the page's subtree.
StorageResult<RangeIterState> find_iter_unbounded(PageRef page, std::unique_ptr<RangeIterState> parent, bool reverse,
                                                  PageStore& mem, const TreeLayout& layout, std::size_t depth = 1);
// The first pair at or after an inclusive start key.
StorageResult<Placed> find_iter_left(PageRef page, std::unique_ptr<RangeIterState> parent, ByteView start,
                                     PageStore& mem, const TreeLayout& layout, std::size_t depth = 1);
// The pair that ends a range at an inclusive or exclusive end key.
StorageResult<Placed> find_iter_right(PageRef page, std::unique_ptr<RangeIterState> parent, ByteView end,
                                      bool inclusive, PageStore& mem, const TreeLayout& layout, std::size_t depth = 1);

}  // namespace btree_iters

struct RangeStart {
  enum class Kind : std::uint8_t { Unbounded, Included };
  Kind kind = Kind::Unbounded;
  ByteView key;  // read only while the range is built
  static RangeStart unbounded() { return {}; }
  static RangeStart included(ByteView key) { return {Kind::Included, key}; }
};

struct RangeEnd {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  ByteView key;  // read only while the range is built
  static RangeEnd unbounded() { return {}; }
  static RangeEnd included(ByteView key) { return {Kind::Included, key}; }
  static RangeEnd excluded(ByteView key) { return {Kind::Excluded, key}; }
};

// One pair yielded by a range: a reference on its page and the key's and value's byte ranges.
struct EntryGuard {
  PageRef page;
  ByteRange key_range;
  ByteRange value_range;

  ByteView key() const { return page.memory().subspan(key_range.start, key_range.size()); }
  ByteView value() const { return page.memory().subspan(value_range.start, value_range.size()); }
};

class BtreeRangeIter {
 public:
  // Callers pass a start bound that is not above the end bound.
  static StorageResult<BtreeRangeIter> create(std::optional<PageNumber> root, RangeStart start, RangeEnd end,
                                              std::shared_ptr<PageStore> mem, TreeLayout layout);

  // The next pair, an error (once; the range then ends), or none at the end.
  std::optional<StorageResult<EntryGuard>> next();
  // The same step for a caller that only looks at the pair during `visit(key, value)`: no page
  // reference is taken for it.
  std::optional<StorageResult<void>> next_visit(detail::FunctionRef<void(ByteView, ByteView)> visit);

 private:
  // The next pair's ranges in the left cursor's leaf.
  std::optional<StorageResult<std::pair<ByteRange, ByteRange>>> advance();
  BtreeRangeIter(std::shared_ptr<PageStore> mem, TreeLayout layout) : mem_(std::move(mem)), layout_(layout) {}
  bool cursors_met(bool require_both_included) const;
  // To be called whenever left_ has moved to another position or gone.
  void left_moved();

  std::optional<RangeIterState> left_;
  std::optional<RangeIterState> right_;
  bool left_included_ = false;
  bool right_included_ = false;
  // The left cursor's leaf while it is one the range does not end on: the step to its next pair
  // needs no end check and no new accessor.
  std::optional<LeafAccessor> left_leaf_;
  std::shared_ptr<PageStore> mem_;
  TreeLayout layout_;
};

// The table-level range: a tree range that keeps its transaction registered while it lives, and
// yields typed guards.
template <StoredKey K, StoredValue V>
class Range {
 public:
  Range(BtreeRangeIter iter, std::shared_ptr<TransactionGuard> guard)
      : guard_(std::move(guard)), iter_(std::move(iter)) {}

  std::optional<StorageResult<std::pair<AccessGuard<K>, AccessGuard<V>>>> next() {
    auto item = iter_.next();
    if (!item) return std::nullopt;
    if (!*item) return StorageResult<std::pair<AccessGuard<K>, AccessGuard<V>>>(std::unexpected(item->error()));
    EntryGuard& entry = **item;
    return std::pair{AccessGuard<K>(RawAccessGuard::read_only(entry.page, entry.key_range)),
                     AccessGuard<V>(RawAccessGuard::read_only(std::move(entry.page), entry.value_range))};
  }

 private:
  std::shared_ptr<TransactionGuard> guard_;  // released last
  BtreeRangeIter iter_;
};

// The page number of every page of a tree, branches before their children, each exactly once.
class AllPageNumbersBtreeIter {
 public:
  static StorageResult<AllPageNumbersBtreeIter> create(PageNumber root, Width key_width,
                                                       std::shared_ptr<PageStore> mem);
  std::optional<StorageResult<PageNumber>> next();

 private:
  AllPageNumbersBtreeIter(std::shared_ptr<PageStore> mem, TreeLayout layout) : mem_(std::move(mem)), layout_(layout) {}

  std::optional<RangeIterState> cursor_;
  std::shared_ptr<PageStore> mem_;
  TreeLayout layout_;
};

}  // namespace pelm
