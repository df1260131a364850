/*
 * Implements the tree operations: read-only descents (`get`, `visit_value`, `last`), range
 * iterators and page visits, and the writable tree's changes. Each descent starts at the held root
 * page, reads the kind byte of every page, steps to the child `child_for_key` picks, and turns any
 * unreadable page, unknown kind or depth past `kMaxTreeDepth` into a corruption error. Each
 * writable operation first asserts that no writable guard is alive and then runs one
 * `MutateHelper` over `root_`; most do so under the freed-pages lock. Guards it returns are
 * counted in the transaction state, and most failures mark that state failed.
 */
#include "tree_store/btree.h"

#include <algorithm>

#include "tree_store/branch_page.h"
#include "tree_store/btree_mutator.h"
#include "tree_store/corruption.h"
#include "tree_store/leaf_page.h"
#include "util/assert.h"

namespace pelm {

namespace {

// Wraps an error so that a single `return fail(...)` converts into any `StorageResult<T>`.
template <class T>
std::unexpected<StorageError> fail(T error) {
  return std::unexpected<StorageError>(std::move(error));
}

// The probes of a binary search depend on each other. Asking for a leaf's offsets and keys up
// front lets their cache misses overlap instead of following one another.
constexpr std::size_t kPrefetchLimit = 2048;

// Issues one prefetch per 64-byte line from the page start up to the end of the last key, capped
// by page size and `kPrefetchLimit`. For example, a last key ending at 5000 in a 4096-byte page is
// capped to 2048, which gives 32 prefetches. An empty leaf or an unreadable end offset prefetches
// nothing.
void prefetch_leaf_keys(ByteView page, const LeafAccessor& leaf) {
  if (leaf.num_pairs() == 0) return;
  const auto end = leaf.key_end(leaf.num_pairs() - 1);
  if (!end) return;
  const std::uint8_t* first = page.data();
  const std::uint8_t* last = first + std::min({*end, page.size(), kPrefetchLimit});
  for (const std::uint8_t* line = first; line < last; line += 64) __builtin_prefetch(line);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UntypedBtree

UntypedBtree::UntypedBtree(std::optional<BtreeHeader> root, std::optional<PageRef> root_page, TreeLayout layout,
                           PageHint hint, std::shared_ptr<TransactionGuard> guard, std::shared_ptr<PageStore> mem)
    : guard_(std::move(guard)),
      mem_(std::move(mem)),
      root_(root),
      root_page_(std::move(root_page)),
      layout_(layout),
      hint_(hint) {}

// An empty tree (no header) gets no root page. Otherwise a failure to fetch the root returns the
// store's error, and no view is made.
StorageResult<UntypedBtree> UntypedBtree::create(std::optional<BtreeHeader> root, TreeLayout layout, PageHint hint,
                                                 std::shared_ptr<TransactionGuard> guard,
                                                 std::shared_ptr<PageStore> mem) {
  std::optional<PageRef> root_page;
  if (root) {
    auto page = mem->get_page_extended(root->root, hint);
    if (!page) return fail(std::move(page.error()));
    root_page = std::move(*page);
  }
  return UntypedBtree(root, std::move(root_page), layout, hint, std::move(guard), std::move(mem));
}

StorageResult<std::optional<RawAccessGuard>> UntypedBtree::get(ByteView key) const {
  // An empty tree has no root page, so every key is absent.
  if (!root_page_) return std::optional<RawAccessGuard>();
  // The root is borrowed, not copied: a copy of its handle per lookup would make readers on every
  // thread write one shared reference count, which caps concurrent lookups.
  const PageRef* page = &*root_page_;
  std::optional<PageRef> below_root;  // owns the page once the descent has left the root
  // Depth counts pages from the root as 1; the cap turns a cycle or an overly deep chain of
  // corrupt pages into an error instead of an endless loop.
  for (std::size_t depth = 1;; ++depth) {
    const PageNumber page_number = page->page_number();
    if (depth > kMaxTreeDepth) return fail(corruption::tree_too_deep(page_number));
    // Byte 0 of every page is its kind.
    const std::uint8_t kind = page->memory()[0];
    if (kind == LEAF) {
      const LeafAccessor leaf(page->memory(), layout_.key_width, layout_.value_width);
      prefetch_leaf_keys(page->memory(), leaf);
      const auto position = leaf.position(key, layout_.compare);
      if (!position) return fail(corruption::malformed_leaf(page_number));
      // A missing key is an empty result, not an error.
      if (!position->found) return std::optional<RawAccessGuard>();
      const auto range = leaf.value_range(position->index);
      if (!range) return fail(corruption::malformed_leaf(page_number));
      // At the root the handle is copied, which is the only reference-count write of the lookup.
      // Below the root, the owned page is moved into the guard instead.
      PageRef held = below_root ? std::move(*below_root) : *page;
      return std::optional<RawAccessGuard>(RawAccessGuard::read_only(std::move(held), *range));
    }
    if (kind != BRANCH) return fail(corruption::unknown_page_kind(page_number, kind));
    const BranchAccessor branch(page->memory(), layout_.key_width);
    const auto target = branch.child_for_key(key, layout_.compare);
    // `child_for_key` is none when a probed key or the page number cannot be read.
    if (!target) return fail(corruption::malformed_branch(page_number));
    auto child = mem_->get_page_extended(target->second, hint_);
    if (!child) return fail(std::move(child.error()));
    // Assigning releases the previous non-root page; `page` then points at the newly owned child.
    below_root = std::move(*child);
    page = &*below_root;
  }
}

// The search runs inside each page visit, so its outcome leaves through `error`, `child` and
// `hit`. The loop then visits the next child or stops. The root is searched straight from its held
// page, without a visit.
StorageResult<bool> UntypedBtree::visit_value(ByteView key, PageStore::PageBytesVisitor found) const {
  if (!root_page_) return false;
  // Each page is searched inside its visit; the outcome leaves the visit through these.
  std::optional<StorageError> error;
  std::optional<PageNumber> child;
  bool hit = false;
  std::size_t depth = 1;
  const auto search = [&](PageNumber page_number, ByteView page) {
    // Cleared first, so a leaf, a miss or an error leaves it empty and ends the loop.
    child.reset();
    if (depth > kMaxTreeDepth) {
      error = corruption::tree_too_deep(page_number);
      return;
    }
    const std::uint8_t kind = page[0];
    if (kind == LEAF) {
      const LeafAccessor leaf(page, layout_.key_width, layout_.value_width);
      prefetch_leaf_keys(page, leaf);
      const auto position = leaf.position(key, layout_.compare);
      if (!position) {
        error = corruption::malformed_leaf(page_number);
        return;
      }
      if (!position->found) return;
      const auto range = leaf.value_range(position->index);
      if (!range) {
        error = corruption::malformed_leaf(page_number);
        return;
      }
      hit = true;
      // The value bytes are only valid during this visit; `found` must not keep them.
      found(page.subspan(range->start, range->size()));
      return;
    }
    if (kind != BRANCH) {
      error = corruption::unknown_page_kind(page_number, kind);
      return;
    }
    const BranchAccessor branch(page, layout_.key_width);
    const auto target = branch.child_for_key(key, layout_.compare);
    if (!target) {
      error = corruption::malformed_branch(page_number);
      return;
    }
    child = target->second;
  };
  search(root_page_->page_number(), root_page_->memory());
  while (true) {
    // Errors are checked before `child`, because every error path also leaves `child` empty and
    // would otherwise read as a miss.
    if (error) return fail(std::move(*error));
    if (!child) return hit;
    const PageNumber page_number = *child;
    // Incremented before the visit, so the check inside `search` sees the child's depth.
    ++depth;
    auto visited = mem_->visit_page(page_number, hint_, [&](ByteView page) { search(page_number, page); });
    if (!visited) return fail(std::move(visited.error()));
  }
}

// An empty tree yields none. Otherwise the rightmost pair comes from `last_helper`, starting at
// depth 1.
StorageResult<std::optional<std::pair<RawAccessGuard, RawAccessGuard>>> UntypedBtree::last() const {
  using Result = std::optional<std::pair<RawAccessGuard, RawAccessGuard>>;
  if (!root_page_) return Result();
  auto found = last_helper(*root_page_, 1);
  if (!found) return fail(std::move(found.error()));
  return Result(std::move(*found));
}

// Follows the last child at each level: `child_page(num_keys)` is child k of k + 1. Each recursion
// adds one to depth. A leaf reached with zero pairs is reported as malformed.
StorageResult<std::pair<RawAccessGuard, RawAccessGuard>> UntypedBtree::last_helper(PageRef page,
                                                                                   std::size_t depth) const {
  const PageNumber page_number = page.page_number();
  if (depth > kMaxTreeDepth) return fail(corruption::tree_too_deep(page_number));
  const std::uint8_t kind = page.memory()[0];
  if (kind == LEAF) {
    const LeafAccessor leaf(page.memory(), layout_.key_width, layout_.value_width);
    const auto ranges = leaf.num_pairs() == 0 ? std::nullopt : leaf.entry_ranges(leaf.num_pairs() - 1);
    if (!ranges) return fail(corruption::malformed_leaf(page_number));
    // Both guards take their own handle to the same leaf page, one for the key range and one for
    // the value range.
    return std::pair{RawAccessGuard::read_only(page, ranges->first), RawAccessGuard::read_only(page, ranges->second)};
  }
  if (kind != BRANCH) return fail(corruption::unknown_page_kind(page_number, kind));
  const BranchAccessor branch(page.memory(), layout_.key_width);
  const auto last_child = branch.child_page(branch.num_keys());
  if (!last_child) return fail(corruption::malformed_branch(page_number));
  auto child = mem_->get_page_extended(*last_child, hint_);
  if (!child) return fail(std::move(child.error()));
  return last_helper(std::move(*child), depth + 1);
}

// The iterator gets only the root page number and fetches its pages itself, rather than reusing
// `root_page_`.
StorageResult<BtreeRangeIter> UntypedBtree::range(RangeStart start, RangeEnd end) const {
  const std::optional<PageNumber> root = root_ ? std::optional<PageNumber>(root_->root) : std::nullopt;
  return BtreeRangeIter::create(root, start, end, mem_, layout_);
}

StorageResult<void> UntypedBtree::visit_pages(const PageVisitor& visitor) const {
  // An empty tree has no pages, so the visitor is never called.
  if (!root_) return {};
  return checksums::visit_pages_helper(*mem_, PagePath(root_->root), layout_.key_width, visitor);
}

// ---------------------------------------------------------------------------------------------
// RawBtree

StorageResult<bool> RawBtree::verify_checksum() const {
  // An empty tree has nothing to mismatch, so it counts as verified.
  if (!root_) return true;
  return verify_checksum_helper(root_->root, root_->checksum);
}

StorageResult<bool> RawBtree::verify_checksum_helper(PageNumber page, Checksum128 expected) const {
  return checksums::verify_checksum_helper(*mem_, page, expected, key_width_, value_width_);
}

// ---------------------------------------------------------------------------------------------
// UntypedBtreeMut

UntypedBtreeMut::UntypedBtreeMut(std::optional<BtreeHeader> root, TreeLayout layout,
                                 std::shared_ptr<TransactionGuard> guard, std::shared_ptr<PageStore> mem,
                                 std::shared_ptr<FreedPagesList> freed_pages,
                                 std::shared_ptr<AllocatedPagesTracker> allocated_pages,
                                 std::shared_ptr<TreeTransactionState> state)
    : guard_(std::move(guard)),
      mem_(std::move(mem)),
      freed_pages_(std::move(freed_pages)),
      allocated_pages_(std::move(allocated_pages)),
      state_(state ? std::move(state) : std::make_shared<TreeTransactionState>()),
      writable_guards_(std::make_shared<GuardCount>()),
      root_(root),
      layout_(layout) {}

void UntypedBtreeMut::expect_no_writable_guards() const {
  // Fatal: a read or change now could touch a page a live guard is still writing.
  PELM_ASSERT(writable_guards_->live() == 0, "tree used while a guard holds one of its pages writable");
}

// Every guard is counted in the transaction state. Writable ones are also counted per tree, and
// that count is what `expect_no_writable_guards` checks.
void UntypedBtreeMut::register_guard(RawAccessGuard& guard) const {
  guard.register_in(state_->guards());
  if (guard.kind() == EitherPageKind::Writable) guard.register_in(writable_guards_);
}

template <class T>
StorageResult<T> UntypedBtreeMut::watch(StorageResult<T> result) const {
  // Pages below the failure may be released already while the root still names them.
  if (!result) state_->mark_failed();
  return result;
}

StorageResult<std::optional<RawAccessGuard>> UntypedBtreeMut::insert(ByteView key, ByteView value) {
  expect_no_writable_guards();
  // The freed-pages list stays locked until the helper is done and the lock goes out of scope at
  // return.
  auto freed = freed_pages_->lock();
  MutateHelper helper(root_, *mem_, *freed, *allocated_pages_, layout_, true);
  auto replaced = watch(helper.insert(key, value));
  // Only a replaced value yields a guard to register; a fresh key yields none.
  if (replaced && *replaced) register_guard(**replaced);
  return replaced;
}

StorageResult<std::optional<RawAccessGuard>> UntypedBtreeMut::remove(ByteView key) {
  expect_no_writable_guards();
  auto freed = freed_pages_->lock();
  MutateHelper helper(root_, *mem_, *freed, *allocated_pages_, layout_, true);
  auto removed = watch(helper.delete_key(key));
  if (removed && *removed) register_guard(**removed);
  return removed;
}

// Takes no freed-pages lock: released pages go only to the caller's `collected` vector.
StorageResult<std::optional<RawAccessGuard>> UntypedBtreeMut::remove_collecting(ByteView key,
                                                                                std::vector<PageNumber>& collected) {
  expect_no_writable_guards();
  MutateHelper helper(root_, *mem_, collected, *allocated_pages_, layout_, false);
  auto removed = watch(helper.delete_key(key));
  if (removed && *removed) register_guard(**removed);
  return removed;
}

// The reserved guard always holds its page writable, so it is counted in both places. This blocks
// all use of the tree until the guard is dropped.
StorageResult<WritableValueGuard> UntypedBtreeMut::insert_reserve(ByteView key, std::uint32_t value_length) {
  expect_no_writable_guards();
  auto freed = freed_pages_->lock();
  MutateHelper helper(root_, *mem_, *freed, *allocated_pages_, layout_, true);
  auto reserved = watch(helper.insert_reserve(key, value_length));
  if (reserved) {
    reserved->register_in(state_->guards());
    reserved->register_in(writable_guards_);
  }
  return reserved;
}

// The result does not pass through `watch`, so a failure here does not mark the transaction
// failed.
StorageResult<void> UntypedBtreeMut::insert_inplace(ByteView key, ByteView value) {
  expect_no_writable_guards();
  // Private scratch: an in-place overwrite may neither release nor allocate a page.
  std::vector<PageNumber> fake_freed_pages;
  // A private tracker, closed before use, and a throwaway freed list keep this call away from the
  // transaction's shared allocation and freed state.
  AllocatedPagesTracker closed_tracker(PageTrackerPolicy::track());
  closed_tracker.lock()->close();
  MutateHelper helper(root_, *mem_, fake_freed_pages, closed_tracker, layout_, true);
  return helper.insert_inplace(key, value);
}

// Builds a fresh read view for each call (hint None), then counts the returned guard in the
// transaction state.
StorageResult<std::optional<RawAccessGuard>> UntypedBtreeMut::get(ByteView key) const {
  auto tree = read_tree();
  if (!tree) return fail(std::move(tree.error()));
  auto found = tree->get(key);
  if (found && *found) register_guard(**found);
  return found;
}

// Refused while a writable guard is alive; the read view fetches the root page with no hint.
StorageResult<UntypedBtree> UntypedBtreeMut::read_tree() const {
  expect_no_writable_guards();
  return UntypedBtree::create(root_, layout_, PageHint::None, guard_, mem_);
}

StorageResult<BtreeRangeIter> UntypedBtreeMut::range(ByteView end_exclusive) const {
  return range(RangeStart::unbounded(), RangeEnd::excluded(end_exclusive));
}

StorageResult<BtreeRangeIter> UntypedBtreeMut::range(RangeStart start, RangeEnd end) const {
  auto tree = read_tree();
  if (!tree) return fail(std::move(tree.error()));
  return tree->range(start, end);
}

// Only an uncommitted root has checksums to compute. A committed root, or an empty tree, returns
// the header unchanged.
StorageResult<std::optional<BtreeHeader>> UntypedBtreeMut::finalize_dirty_checksums() {
  expect_no_writable_guards();
  if (root_ && mem_->uncommitted(root_->root)) {
    auto checksum = finalize_dirty_checksums_helper(root_->root);
    if (!checksum) return fail(std::move(checksum.error()));
    root_->checksum = *checksum;
  }
  return root_;
}

StorageResult<Checksum128> UntypedBtreeMut::finalize_dirty_checksums_helper(PageNumber page) const {
  return checksums::finalize_dirty_checksums_helper(*mem_, page, layout_.key_width, layout_.value_width);
}

// Only an uncommitted root can lead to pages written in this transaction; otherwise nothing is
// visited.
StorageResult<void> UntypedBtreeMut::visit_dirty_leaves(const DirtyLeafVisitor& visitor) const {
  expect_no_writable_guards();
  if (!root_ || !mem_->uncommitted(root_->root)) return {};
  auto page = mem_->get_page_mut(root_->root);
  if (!page) return fail(std::move(page.error()));
  const std::uint8_t kind = page->memory()[0];
  // A root leaf is the only dirty leaf, and it is handed over as already fetched.
  if (kind == LEAF) return visitor(*page);
  if (kind != BRANCH) return fail(corruption::unknown_page_kind(root_->root, kind));
  { PageMut released = std::move(*page); }
  return dirty_leaf_visitor_helper(root_->root, visitor);
}

StorageResult<void> UntypedBtreeMut::dirty_leaf_visitor_helper(PageNumber page, const DirtyLeafVisitor& visitor) const {
  return checksums::dirty_leaf_visitor_helper(*mem_, page, layout_.key_width, visitor);
}

}  // namespace pelm
