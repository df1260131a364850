/*
 * Builds and moves the cursors of a tree range and of the page enumeration. A cursor is a
 * RangeIterState: a leaf position plus a chain of parent branch positions, each naming the next
 * child to visit. RangeIterState::next walks that chain forward in key order and descends into
 * children one page fetch at a time. BtreeRangeIter::create uses the find_iter_* descents to place
 * a left cursor at the first pair and a fixed right cursor at the pair that ends the range;
 * advance then steps the left cursor until cursors_met reports that the two have met on one leaf.
 * left_moved must follow every change of left_, because left_leaf_ caches an accessor for the left
 * cursor's leaf, and AllPageNumbersBtreeIter reuses next to reach every page.
 */
#include "tree_store/btree_iters.h"

#include "tree_store/branch_page.h"
#include "tree_store/corruption.h"
#include "tree_store/leaf_page.h"
#include "util/assert.h"

namespace pelm {

namespace {

// Wraps any error value as the failure of a StorageResult, so each early return is a single call.
template <class T>
std::unexpected<StorageError> fail(T error) {
  return std::unexpected<StorageError>(std::move(error));
}

// Moves a cursor position onto the heap so it can serve as the parent of a deeper position.
std::unique_ptr<RangeIterState> boxed(RangeIterState state) {
  return std::make_unique<RangeIterState>(std::move(state));
}

}  // namespace

RangeIterState RangeIterState::leaf(PageRef page, std::size_t entry, std::unique_ptr<RangeIterState> parent,
                                    std::size_t depth) {
  return RangeIterState(Kind::Leaf, std::move(page), entry, std::move(parent), depth);
}

RangeIterState RangeIterState::branch(PageRef page, std::size_t next_child, std::unique_ptr<RangeIterState> parent,
                                      std::size_t depth) {
  return RangeIterState(Kind::Branch, std::move(page), next_child, std::move(parent), depth);
}

// A branch position never steps here: leaving a branch needs a page fetch, which only next()
// performs.
bool RangeIterState::step_within_leaf(const TreeLayout& layout) {
  if (kind_ != Kind::Leaf) return false;
  return step_within_leaf(LeafAccessor(page_.memory(), layout.key_width, layout.value_width));
}

// With index 2 in a 3-pair leaf, 2 + 1 >= 3, so the position stays at 2 and false tells the caller
// to fall back to next().
bool RangeIterState::step_within_leaf(const LeafAccessor& leaf) {
  if (index_ + 1 >= leaf.num_pairs()) return false;
  ++index_;
  return true;
}

// Consumes the position and returns its successor. A leaf moves to its next pair, or at its last
// pair yields its parent, which already names the next child. A branch descends into child index_
// and lands on that child's first entry or first child.
StorageResult<std::optional<RangeIterState>> RangeIterState::next(RangeIterState state, PageStore& mem,
                                                                  const TreeLayout& layout) {
  if (state.kind_ == Kind::Leaf) {
    const LeafAccessor leaf(state.page_.memory(), layout.key_width, layout.value_width);
    if (state.index_ + 1 < leaf.num_pairs()) {
      ++state.index_;
      return std::optional<RangeIterState>(std::move(state));
    }
    // No parent means this leaf was the last in key order, so the tree is exhausted.
    if (!state.parent_) return std::optional<RangeIterState>();
    return std::optional<RangeIterState>(std::move(*state.parent_));
  }

  const BranchAccessor branch(state.page_.memory(), layout.key_width);
  const std::size_t c = state.index_;
  const auto child_number = branch.child_page(c);
  if (!child_number) return fail(corruption::malformed_branch(state.page_number()));
  const std::size_t child_depth = state.depth_ + 1;
  // depth_ counts from 1 at the root, so a chain deeper than kMaxTreeDepth is reported as
  // corruption rather than followed.
  if (child_depth > kMaxTreeDepth) return fail(corruption::tree_too_deep(*child_number));
  auto child = mem.get_page_extended(*child_number, PageHint::None);
  if (!child) return fail(std::move(child.error()));

  std::unique_ptr<RangeIterState> parent;
  // The branch is kept only if a later child remains. With 3 keys (4 children), descending into
  // child 1 keeps the branch with next child 2, but after child 3 it is dropped and the child
  // links straight to the grandparent.
  if (c < branch.num_keys()) {
    state.index_ = c + 1;
    parent = boxed(std::move(state));
  } else {
    parent = std::move(state.parent_);
  }
  // The first byte of a page tells leaf from branch; any other value is corruption.
  const std::uint8_t kind = child->memory()[0];
  if (kind == LEAF) {
    // The cursor reads the leaf from front to back next: ask for all of it at once.
    const ByteView bytes = child->memory();
    for (std::size_t line = 64; line < bytes.size(); line += 64) __builtin_prefetch(bytes.data() + line);
    return std::optional<RangeIterState>(leaf(std::move(*child), 0, std::move(parent), child_depth));
  }
  if (kind == BRANCH) {
    // A branch child starts at its child 0; the loop in advance calls next again to keep
    // descending until it reaches a leaf.
    return std::optional<RangeIterState>(RangeIterState::branch(std::move(*child), 0, std::move(parent), child_depth));
  }
  return fail(corruption::unknown_page_kind(*child_number, kind));
}

namespace btree_iters {

namespace {

// The child a descent continues in, fetched into `out`; an error on an unreadable slot, a tree
// too deep or a failed fetch.
std::optional<StorageError> fetch_child(const BranchAccessor& branch, PageNumber branch_number, std::size_t child,
                                        PageStore& mem, std::size_t child_depth, std::optional<PageRef>& out) {
  // Returns nullopt on success with the page placed in out; on any error out is left untouched.
  const auto number = branch.child_page(child);
  if (!number) return corruption::malformed_branch(branch_number);
  if (child_depth > kMaxTreeDepth) return corruption::tree_too_deep(*number);
  auto page = mem.get_page_extended(*number, PageHint::None);
  if (!page) return std::move(page.error());
  out = std::move(*page);
  return std::nullopt;
}

}  // namespace

// Descends along the leftmost (forward) or rightmost (reverse) children to a leaf. Each branch
// passed is pushed as a parent naming its next child in the cursor's direction: child 1 going
// forward, num_keys - 1 in reverse. An empty leaf or a branch without keys counts as malformed.
StorageResult<RangeIterState> find_iter_unbounded(PageRef page, std::unique_ptr<RangeIterState> parent, bool reverse,
                                                  PageStore& mem, const TreeLayout& layout, std::size_t depth) {
  const std::uint8_t kind = page.memory()[0];
  if (kind == LEAF) {
    const LeafAccessor leaf(page.memory(), layout.key_width, layout.value_width);
    if (leaf.num_pairs() == 0) return fail(corruption::malformed_leaf(page.page_number()));
    const std::size_t entry = reverse ? leaf.num_pairs() - 1 : 0;
    return RangeIterState::leaf(std::move(page), entry, std::move(parent), depth);
  }
  if (kind != BRANCH) return fail(corruption::unknown_page_kind(page.page_number(), kind));
  const BranchAccessor branch(page.memory(), layout.key_width);
  if (branch.num_keys() == 0) return fail(corruption::malformed_branch(page.page_number()));
  // A branch with k keys has k + 1 children, so index k is its last child.
  const std::size_t child_index = reverse ? branch.num_keys() : 0;
  std::optional<PageRef> child;
  if (auto error = fetch_child(branch, page.page_number(), child_index, mem, depth + 1, child)) {
    return fail(std::move(*error));
  }
  const std::size_t next_child = reverse ? child_index - 1 : child_index + 1;
  parent = boxed(RangeIterState::branch(std::move(page), next_child, std::move(parent), depth));
  return find_iter_unbounded(std::move(*child), std::move(parent), reverse, mem, layout, depth + 1);
}

// Follows child_for_key down to the leaf where start belongs, pushing each branch that still has a
// child to the right of the one taken.
StorageResult<Placed> find_iter_left(PageRef page, std::unique_ptr<RangeIterState> parent, ByteView start,
                                     PageStore& mem, const TreeLayout& layout, std::size_t depth) {
  const std::uint8_t kind = page.memory()[0];
  if (kind == LEAF) {
    const LeafAccessor leaf(page.memory(), layout.key_width, layout.value_width);
    // The index where start sits or would be inserted. With keys 10, 20, 30 a start of 25 gives
    // index 2, an included position, and a start of 35 gives 3, which is num_pairs().
    const auto position = leaf.position(start, layout.compare);
    if (!position || leaf.num_pairs() == 0) return fail(corruption::malformed_leaf(page.page_number()));
    if (position->index < leaf.num_pairs()) {
      return Placed{true, RangeIterState::leaf(std::move(page), position->index, std::move(parent), depth)};
    }
    // Every pair lies before the start: the first step moves past them.
    const std::size_t last = leaf.num_pairs() - 1;
    return Placed{false, RangeIterState::leaf(std::move(page), last, std::move(parent), depth)};
  }
  if (kind != BRANCH) return fail(corruption::unknown_page_kind(page.page_number(), kind));
  const BranchAccessor branch(page.memory(), layout.key_width);
  const auto target = branch.child_for_key(start, layout.compare);
  if (!target) return fail(corruption::malformed_branch(page.page_number()));
  std::optional<PageRef> child;
  if (auto error = fetch_child(branch, page.page_number(), target->first, mem, depth + 1, child)) {
    return fail(std::move(*error));
  }
  // A branch descended through its last child (index num_keys) has nothing further right, so it is
  // not kept.
  if (target->first < branch.num_keys()) {
    parent = boxed(RangeIterState::branch(std::move(page), target->first + 1, std::move(parent), depth));
  }
  return find_iter_left(std::move(*child), std::move(parent), start, mem, layout, depth + 1);
}

// Mirrors find_iter_left for the end bound: each kept branch names the child to the left of the
// one taken. The right cursor is only compared against the left one and never stepped.
StorageResult<Placed> find_iter_right(PageRef page, std::unique_ptr<RangeIterState> parent, ByteView end,
                                      bool inclusive, PageStore& mem, const TreeLayout& layout, std::size_t depth) {
  const std::uint8_t kind = page.memory()[0];
  if (kind == LEAF) {
    const LeafAccessor leaf(page.memory(), layout.key_width, layout.value_width);
    const auto position = leaf.position(end, layout.compare);
    if (!position || leaf.num_pairs() == 0) return fail(corruption::malformed_leaf(page.page_number()));
    if (position->index < leaf.num_pairs()) {
      // The first pair at or after the end key; it belongs to the range only when equal and inclusive.
      const bool included = inclusive && position->found;
      // With keys 10, 20, 30: an inclusive end of 20 lands on index 1 and includes it. An
      // exclusive end of 20, or any end of 25, lands on an excluded pair, so the left cursor stops
      // there without yielding it.
      return Placed{included, RangeIterState::leaf(std::move(page), position->index, std::move(parent), depth)};
    }
    // Every key is below the end, so the last pair is the final one in range and is included.
    const std::size_t last = leaf.num_pairs() - 1;
    return Placed{true, RangeIterState::leaf(std::move(page), last, std::move(parent), depth)};
  }
  if (kind != BRANCH) return fail(corruption::unknown_page_kind(page.page_number(), kind));
  const BranchAccessor branch(page.memory(), layout.key_width);
  const auto target = branch.child_for_key(end, layout.compare);
  if (!target) return fail(corruption::malformed_branch(page.page_number()));
  std::optional<PageRef> child;
  if (auto error = fetch_child(branch, page.page_number(), target->first, mem, depth + 1, child)) {
    return fail(std::move(*error));
  }
  if (target->first > 0) {
    parent = boxed(RangeIterState::branch(std::move(page), target->first - 1, std::move(parent), depth));
  }
  return find_iter_right(std::move(*child), std::move(parent), end, inclusive, mem, layout, depth + 1);
}

}  // namespace btree_iters

// An empty tree gives a range with neither cursor, and its first advance reports the end. The root
// is fetched once per side because each descent takes ownership of its PageRef. An unbounded side
// is placed on the tree's first or last pair and counts as included.
StorageResult<BtreeRangeIter> BtreeRangeIter::create(std::optional<PageNumber> root, RangeStart start, RangeEnd end,
                                                     std::shared_ptr<PageStore> mem, TreeLayout layout) {
  BtreeRangeIter range(std::move(mem), layout);
  if (!root) return range;
  PageStore& store = *range.mem_;

  auto left_root = store.get_page_extended(*root, PageHint::None);
  if (!left_root) return fail(std::move(left_root.error()));
  if (start.kind == RangeStart::Kind::Unbounded) {
    auto left = btree_iters::find_iter_unbounded(std::move(*left_root), nullptr, false, store, layout);
    if (!left) return fail(std::move(left.error()));
    range.left_ = std::move(*left);
    range.left_included_ = true;
  } else {
    auto left = btree_iters::find_iter_left(std::move(*left_root), nullptr, start.key, store, layout);
    if (!left) return fail(std::move(left.error()));
    range.left_ = std::move(left->cursor);
    range.left_included_ = left->included;
  }

  auto right_root = store.get_page_extended(*root, PageHint::None);
  if (!right_root) return fail(std::move(right_root.error()));
  if (end.kind == RangeEnd::Kind::Unbounded) {
    auto right = btree_iters::find_iter_unbounded(std::move(*right_root), nullptr, true, store, layout);
    if (!right) return fail(std::move(right.error()));
    range.right_ = std::move(*right);
    range.right_included_ = true;
  } else {
    auto right = btree_iters::find_iter_right(std::move(*right_root), nullptr, end.key,
                                              end.kind == RangeEnd::Kind::Included, store, layout);
    if (!right) return fail(std::move(right.error()));
    range.right_ = std::move(right->cursor);
    range.right_included_ = right->included;
  }
  // Sets up left_leaf_ for the placed cursor; without this call every step within the first leaf
  // would take the slow path.
  range.left_moved();
  return range;
}

// Caches an accessor only when the left cursor is on a leaf the right cursor is not on. On the
// right cursor's leaf every step must be checked against the end, so the fast path stays off
// there.
void BtreeRangeIter::left_moved() {
  left_leaf_.reset();
  if (!left_ || left_->kind() != RangeIterState::Kind::Leaf) return;
  if (right_ && right_->kind() == RangeIterState::Kind::Leaf && right_->page_number() == left_->page_number()) return;
  left_leaf_.emplace(left_->page().memory(), layout_.key_width, layout_.value_width);
}

// Both cursors must sit on one leaf, and a left index past the right index has ended. On equal
// indexes with require_both_included (before a step), the range ends unless the left pair is still
// unyielded and the end pair is in range. Without it (after stepping onto the pair), the range
// ends only when the end pair is excluded.
bool BtreeRangeIter::cursors_met(bool require_both_included) const {
  if (!left_ || !right_) return false;
  if (left_->kind() != RangeIterState::Kind::Leaf || right_->kind() != RangeIterState::Kind::Leaf) return false;
  if (left_->page_number() != right_->page_number()) return false;
  if (left_->index() > right_->index()) return true;
  if (left_->index() < right_->index()) return false;
  return require_both_included ? !(left_included_ && right_included_) : !right_included_;
}

std::optional<StorageResult<std::pair<ByteRange, ByteRange>>> BtreeRangeIter::advance() {
  using Result = StorageResult<std::pair<ByteRange, ByteRange>>;
  // The common step: to the next pair of a leaf the range does not end on. The steps below then
  // reach the same pair with no check that could end the range.
  if (!left_included_ && left_leaf_ && left_->step_within_leaf(*left_leaf_)) {
    if (const auto ranges = left_leaf_->entry_ranges(left_->index())) return Result(*ranges);
    const PageNumber damaged = left_->page_number();
    left_.reset();
    left_moved();
    return Result(std::unexpected(corruption::malformed_leaf(damaged)));
  }
  // For example, left and right both at index 4 of one leaf with right included: once pair 4 has
  // been yielded, left_included_ is false and the range ends here.
  if (cursors_met(true)) return std::nullopt;
  while (true) {
    // left_included_ marks a pair that has been placed but not yet yielded, so the first call
    // yields it without stepping.
    if (!left_included_) {
      if (!left_) return std::nullopt;
      if (!left_->step_within_leaf(layout_)) {
        // The position is moved out and left_ cleared first, so an error from next() leaves no
        // left cursor and every later call reports the end.
        RangeIterState current = std::move(*left_);
        left_.reset();
        left_moved();
        auto stepped = RangeIterState::next(std::move(current), *mem_, layout_);
        if (!stepped) return Result(std::unexpected(std::move(stepped.error())));
        left_ = std::move(*stepped);
        left_moved();
      }
    }
    if (!left_) return std::nullopt;
    if (cursors_met(false)) return std::nullopt;
    // From here the current pair counts as yielded, so the next call steps before yielding
    // anything.
    left_included_ = false;
    // A branch position yields nothing: the loop steps again, descending until it reaches a leaf.
    if (left_->kind() == RangeIterState::Kind::Leaf) {
      const LeafAccessor leaf(left_->page().memory(), layout_.key_width, layout_.value_width);
      const auto ranges = leaf.entry_ranges(left_->index());
      if (!ranges) {
        const PageNumber damaged = left_->page_number();
        left_.reset();
        left_moved();
        return Result(std::unexpected(corruption::malformed_leaf(damaged)));
      }
      return Result(*ranges);
    }
  }
}

// The guard holds its own PageRef to left_'s page, so the key and value stay readable after the
// cursor moves on.
std::optional<StorageResult<EntryGuard>> BtreeRangeIter::next() {
  auto ranges = advance();
  if (!ranges) return std::nullopt;
  if (!*ranges) return StorageResult<EntryGuard>(std::unexpected(std::move(ranges->error())));
  return StorageResult<EntryGuard>(EntryGuard{left_->page(), (*ranges)->first, (*ranges)->second});
}

std::optional<StorageResult<void>> BtreeRangeIter::next_visit(detail::FunctionRef<void(ByteView, ByteView)> visit) {
  // advance()'s common step, with the offsets kept in registers; a damaged pair takes the long way.
  if (!left_included_ && left_leaf_ && left_->index() + 1 < left_leaf_->num_pairs()) {
    if (const auto ranges = left_leaf_->entry_ranges(left_->index() + 1)) {
      left_->step_within_leaf(*left_leaf_);
      const ByteView page = left_leaf_->page();
      visit(page.subspan(ranges->first.start, ranges->first.size()),
            page.subspan(ranges->second.start, ranges->second.size()));
      return StorageResult<void>();
    }
  }
  auto ranges = advance();
  if (!ranges) return std::nullopt;
  if (!*ranges) return StorageResult<void>(std::unexpected(std::move(ranges->error())));
  const ByteView page = left_->page().memory();
  visit(page.subspan((*ranges)->first.start, (*ranges)->first.size()),
        page.subspan((*ranges)->second.start, (*ranges)->second.size()));
  return StorageResult<void>();
}

// Starts at the root with depth 1 and index 0. No comparator is needed, since next() never
// compares keys.
StorageResult<AllPageNumbersBtreeIter> AllPageNumbersBtreeIter::create(PageNumber root, Width key_width,
                                                                       std::shared_ptr<PageStore> mem) {
  AllPageNumbersBtreeIter iter(std::move(mem), TreeLayout{key_width, std::nullopt, nullptr});
  auto page = iter.mem_->get_page_extended(root, PageHint::None);
  if (!page) return fail(std::move(page.error()));
  const std::uint8_t kind = page->memory()[0];
  if (kind == LEAF) {
    iter.cursor_ = RangeIterState::leaf(std::move(*page), 0, nullptr, 1);
  } else if (kind == BRANCH) {
    iter.cursor_ = RangeIterState::branch(std::move(*page), 0, nullptr, 1);
  } else {
    return fail(corruption::unknown_page_kind(root, kind));
  }
  return iter;
}

// Each loop iteration takes one step of next(). A page is reported on the step out of its index 0
// position, which happens once per page and, for a branch, before any of its children. A 3-pair
// leaf steps 0, 1, 2 and is reported only at 0; a one-key branch is seen at index 0 (reported) and
// again at 1.
std::optional<StorageResult<PageNumber>> AllPageNumbersBtreeIter::next() {
  while (cursor_) {
    RangeIterState current = std::move(*cursor_);
    cursor_.reset();
    const PageNumber noted = current.page_number();
    const bool first_visit = current.index() == 0;
    // Only the leaf's pair count matters to the step, so a variable value width is safe here.
    auto stepped = RangeIterState::next(std::move(current), *mem_, layout_);
    if (!stepped) return StorageResult<PageNumber>(std::unexpected(std::move(stepped.error())));
    cursor_ = std::move(*stepped);
    if (first_visit) return StorageResult<PageNumber>(noted);
  }
  return std::nullopt;
}

}  // namespace pelm
