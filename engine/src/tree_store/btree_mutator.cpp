/*
 * Applies inserts, deletes and in-place overwrites to a copy-on-write B-tree whose header
 * MutateHelper keeps in root_. Each operation descends recursively from the root, and every leaf
 * or branch reports what became of it: an InsertionResult, possibly with a split-off sibling, or a
 * RemovalResult variant. Each parent then patches or rebuilds itself to match, up to the root
 * header. Pages uncommitted in this transaction may be edited in place when allow_in_place_ is
 * set; otherwise a new page is built and the old one is freed at once or queued on freed_. Every
 * rewritten page carries PENDING_CHECKSUM, and the header's length tracks the pair count.
 */
#include "tree_store/btree_mutator.h"

#include <algorithm>
#include <limits>

#include "tree_store/corruption.h"
#include "tree_store/leaf_page.h"
#include "util/assert.h"

namespace pelm {

namespace {

// A leaf's pair count must fit 16 bits, so it holds at most 65535 pairs; an in-place insert of a
// new key stops at this count.
constexpr std::size_t kMaxLeafPairs = std::numeric_limits<std::uint16_t>::max();

template <class T>
std::unexpected<StorageError> fail(T error) {
  return std::unexpected<StorageError>(std::move(error));
}

// Gives up a read-only handle, so that the page's buffer is no longer shared.
void release(PageRef& page) { PageRef dropped = std::move(page); }

// An owned copy, for keys and values that must outlive the page they were read from.
std::vector<std::uint8_t> copy_bytes(ByteView bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

MutateHelper::MutateHelper(std::optional<BtreeHeader>& root, PageStore& mem, std::vector<PageNumber>& freed,
                           AllocatedPagesTracker& allocated, TreeLayout layout, bool allow_in_place)
    : root_(root), mem_(mem), freed_(freed), allocated_(allocated), layout_(layout), allow_in_place_(allow_in_place) {}

// Without in-place editing every old page is deferred to freed_. Otherwise a page of this
// transaction is freed at once under the allocation lock, and free_if_uncommitted returning false
// sends a committed page to freed_.
void MutateHelper::conditional_free(PageNumber page) {
  if (!allow_in_place_) {
    freed_.push_back(page);
    return;
  }
  auto tracker = allocated_.lock();
  if (!mem_.free_if_uncommitted(page, *tracker)) freed_.push_back(page);
}

// Frees immediately under the allocation tracker's lock; the callers here use it only for pages of
// this transaction with in-place editing allowed.
void MutateHelper::free_now(PageNumber page) {
  auto tracker = allocated_.lock();
  mem_.free(page, *tracker);
}

// ---------------------------------------------------------------------------------------------
// Insert

StorageResult<std::pair<WritableValueGuard, std::optional<RawAccessGuard>>> MutateHelper::insert_root(ByteView key,
                                                                                                      ByteView value) {
  // An empty tree makes the pair a one-pair root leaf, and the header's length starts at 1.
  if (!root_) {
    LeafBuilder builder(mem_, allocated_, 1, layout_.key_width, layout_.value_width);
    builder.push(key, value);
    auto leaf = builder.build();
    if (!leaf) return fail(std::move(leaf.error()));
    const std::size_t offset = *LeafAccessor(leaf->memory(), layout_.key_width, layout_.value_width).value_start(0);
    root_ = BtreeHeader{leaf->page_number(), PENDING_CHECKSUM, 1};
    return std::pair{WritableValueGuard(std::move(*leaf), offset, value.size()), std::optional<RawAccessGuard>()};
  }

  const BtreeHeader header = *root_;
  auto root_page = mem_.get_page_extended(header.root, PageHint::None);
  if (!root_page) return fail(std::move(root_page.error()));
  auto r = insert_helper(std::move(*root_page), header.checksum, key, value);
  if (!r) return fail(std::move(r.error()));

  // Replacing an existing key leaves the count unchanged; a new key adds one.
  const std::uint64_t length = header.length + (r->replaced_guard ? 0 : 1);
  // The old root split, so a new two-child root holds its replacement, the separator and the
  // sibling, and the tree grows one level. Pages A and B split at key K give the root A, K, B.
  if (r->sibling) {
    BranchBuilder builder(mem_, allocated_, 2, layout_.key_width);
    builder.push_child(r->new_page, r->new_checksum);
    builder.push_key(r->sibling->key);
    builder.push_child(r->sibling->page, r->sibling->checksum);
    auto branch = builder.build();
    if (!branch) return fail(std::move(branch.error()));
    root_ = BtreeHeader{branch->page_number(), PENDING_CHECKSUM, length};
  } else {
    root_ = BtreeHeader{r->new_page, r->new_checksum, length};
  }
  return std::pair{std::move(r->inserted_guard), std::move(r->replaced_guard)};
}

// Returns only the previous value, if the key existed; the writable guard over the new value is
// dropped.
StorageResult<std::optional<RawAccessGuard>> MutateHelper::insert(ByteView key, ByteView value) {
  auto r = insert_root(key, value);
  if (!r) return fail(std::move(r.error()));
  return std::move(r->second);
}

StorageResult<WritableValueGuard> MutateHelper::insert_reserve(ByteView key, std::size_t value_length) {
  // Inserts a zero-filled value of the requested length and returns a writable guard over it, for
  // the caller to fill in place.
  const std::vector<std::uint8_t> zeros(value_length, 0);
  auto r = insert_root(key, ByteView(zeros));
  if (!r) return fail(std::move(r.error()));
  return std::move(r->first);
}

StorageResult<InsertionResult> MutateHelper::insert_helper(PageRef page, Checksum128 page_checksum, ByteView key,
                                                           ByteView value, std::size_t depth) {
  // A chain of pages deeper than kMaxTreeDepth is corruption; this check also bounds the
  // recursion.
  if (depth > kMaxTreeDepth) return fail(corruption::tree_too_deep(page.page_number()));
  const std::uint8_t kind = page.memory()[0];
  if (kind == LEAF) return insert_leaf(std::move(page), page_checksum, key, value);
  if (kind == BRANCH) return insert_branch(std::move(page), key, value, depth);
  return fail(corruption::unknown_page_kind(page.page_number(), kind));
}

StorageResult<InsertionResult> MutateHelper::insert_leaf(PageRef page, Checksum128 page_checksum, ByteView key,
                                                         ByteView value) {
  const PageNumber page_number = page.page_number();
  const bool uncommitted = mem_.uncommitted(page_number);
  const LeafAccessor accessor(page.memory(), layout_.key_width, layout_.value_width);
  // Pages of this transaction were written by this code; only committed ones can be damaged.
  if (!uncommitted && !accessor.is_well_formed()) return fail(corruption::malformed_leaf(page_number));
  const auto position = accessor.position(key, layout_.compare);
  if (!position) return fail(corruption::malformed_leaf(page_number));
  // i is where the key sits (found) or where it would be inserted.
  const auto [i, found] = *position;
  const std::size_t n = accessor.num_pairs();

  // One-pair rule: a leaf whose single pair fills a page or more gets a neighbour of its own.
  if (n == 1 && !found && accessor.total_length() >= mem_.page_size()) {
    LeafBuilder builder(mem_, allocated_, 1, layout_.key_width, layout_.value_width);
    builder.push(key, value);
    auto leaf = builder.build();
    if (!leaf) return fail(std::move(leaf.error()));
    const PageNumber leaf_number = leaf->page_number();
    const std::size_t offset = *LeafAccessor(leaf->memory(), layout_.key_width, layout_.value_width).value_start(0);
    WritableValueGuard inserted(std::move(*leaf), offset, value.size());
    // In both cases the separator is the key of the left page's only pair: the new key when it
    // sorts first (i == 0), otherwise the old page's key. The old page itself is unchanged, so it
    // keeps its checksum.
    if (i == 0) {
      return InsertionResult{leaf_number, PENDING_CHECKSUM,
                             InsertionResult::Sibling{copy_bytes(key), page_number, page_checksum}, std::move(inserted),
                             std::nullopt};
    }
    return InsertionResult{
        page_number, page_checksum,
        InsertionResult::Sibling{copy_bytes(accessor.key_unchecked(0)), leaf_number, PENDING_CHECKSUM},
        std::move(inserted), std::nullopt};
  }

  // In place, on a page of this transaction with room (and never beyond the pair-count limit).
  if (uncommitted && allow_in_place_ && (found || n < kMaxLeafPairs) &&
      LeafMutator::sufficient_insert_inplace_space(page.memory(), mem_.page_size(), i, found, layout_.key_width,
                                                   layout_.value_width, key.size(), value.size())) {
    std::optional<RawAccessGuard> replaced;
    // The old value is copied out before the edit below overwrites it.
    if (found) replaced = RawAccessGuard::owned(copy_bytes(accessor.entry(i)->value));
    // The read handle is given up before the writable page is requested.
    release(page);
    auto writable = mem_.get_page_mut(page_number);
    if (!writable) return fail(std::move(writable.error()));
    PELM_ASSERT(writable->memory()[0] == LEAF, "page {} changed kind while edited", page_number);
    LeafMutator(writable->memory_mut(), layout_.key_width, layout_.value_width).insert(i, found, key, value);
    // Read from the edited page, where the new value now lies at index i.
    const std::size_t offset = *LeafAccessor(writable->memory(), layout_.key_width, layout_.value_width).value_start(i);
    return InsertionResult{page_number, PENDING_CHECKSUM, std::nullopt,
                           WritableValueGuard(std::move(*writable), offset, value.size()), std::move(replaced)};
  }

  // Rebuild: the old pairs are referenced in the old page, not copied.
  LeafBuilder builder(mem_, allocated_, n + 1, layout_.key_width, layout_.value_width);
  // With n = 3 and i = 1, a new key gives old0, new, old1, old2, while a found key gives old0,
  // new, old2 with the old pair skipped.
  for (std::size_t j = 0; j < n; ++j) {
    if (j == i) {
      builder.push(key, value);
      if (found) continue;
    }
    const auto entry = accessor.entry(j);
    PELM_ASSERT(entry.has_value());
    builder.push(entry->key, entry->value);
  }
  // A new key that sorts after every pair (i == n) is appended after the loop.
  if (!found && i == n) builder.push(key, value);

  std::optional<PageMut> single;
  std::optional<LeafBuilder::Split> split;
  if (builder.should_split()) {
    auto built = builder.build_split();
    if (!built) return fail(std::move(built.error()));
    split = std::move(*built);
  } else {
    auto built = builder.build();
    if (!built) return fail(std::move(built.error()));
    single = std::move(*built);
  }

  // The old page is released only now that its replacement is written.
  std::optional<RawAccessGuard> replaced;
  // A replaced value comes back as a guard on the old page. A dirty old page is freed at once yet
  // still read through the guard's reference, while a committed one is only queued.
  if (found) {
    const ByteRange old_value = *accessor.value_range(i);
    if (allow_in_place_ && uncommitted) {
      free_now(page_number);
      replaced = RawAccessGuard::shared_memory(std::move(page), old_value);
    } else {
      freed_.push_back(page_number);
      replaced = RawAccessGuard::read_only(std::move(page), old_value);
    }
  } else {
    // A new key needs none of the old page's bytes, so the page is released before it is freed.
    release(page);
    conditional_free(page_number);
  }

  auto value_offset = [&](const PageMut& leaf, std::size_t index) {
    return *LeafAccessor(leaf.memory(), layout_.key_width, layout_.value_width).value_start(index);
  };
  if (single) {
    const PageNumber new_page = single->page_number();
    const std::size_t offset = value_offset(*single, i);
    return InsertionResult{new_page, PENDING_CHECKSUM, std::nullopt,
                           WritableValueGuard(std::move(*single), offset, value.size()), std::move(replaced)};
  }
  const PageNumber left = split->left.page_number();
  const PageNumber right = split->right.page_number();
  const std::size_t left_pairs = LeafAccessor(split->left.memory(), layout_.key_width, layout_.value_width).num_pairs();
  // The new pair lies in whichever half its index falls: with 5 pairs on the left, i = 7 is index
  // 2 of the right page.
  PageMut& holder = i < left_pairs ? split->left : split->right;
  const std::size_t offset = value_offset(holder, i < left_pairs ? i : i - left_pairs);
  WritableValueGuard inserted(std::move(holder), offset, value.size());
  return InsertionResult{left, PENDING_CHECKSUM,
                         InsertionResult::Sibling{std::move(split->key), right, PENDING_CHECKSUM}, std::move(inserted),
                         std::move(replaced)};
}

// Inserts into the child chosen by child_for_key, then either patches this branch's slot in place
// or rebuilds the branch with the child's new page and any sibling placed after it.
StorageResult<InsertionResult> MutateHelper::insert_branch(PageRef page, ByteView key, ByteView value,
                                                           std::size_t depth) {
  const PageNumber page_number = page.page_number();
  const bool uncommitted = mem_.uncommitted(page_number);
  const BranchAccessor accessor(page.memory(), layout_.key_width);
  if (!uncommitted && !accessor.is_well_formed()) return fail(corruption::malformed_branch(page_number));
  const auto target = accessor.child_for_key(key, layout_.compare);
  if (!target) return fail(corruption::malformed_branch(page_number));
  const auto [c, child_number] = *target;
  // Passed down so that a child reused unchanged keeps its recorded checksum.
  const Checksum128 child_checksum = *accessor.child_checksum(c);

  auto child = mem_.get_page_extended(child_number, PageHint::None);
  if (!child) return fail(std::move(child.error()));
  auto r = insert_helper(std::move(*child), child_checksum, key, value, depth + 1);
  if (!r) return fail(std::move(r.error()));

  // The in-place path rewrites a single slot, so a child that split always goes to the rebuild
  // below.
  if (!r->sibling && allow_in_place_ && uncommitted) {
    if (r->new_page == child_number && r->new_checksum == PENDING_CHECKSUM && child_checksum == PENDING_CHECKSUM) {
      // The slot already names the child as pending: writing it again would change no byte.
      r->new_page = page_number;
      return r;
    }
    release(page);
    auto writable = mem_.get_page_mut(page_number);
    if (!writable) return fail(std::move(writable.error()));
    PELM_ASSERT(writable->memory()[0] == BRANCH, "page {} changed kind while edited", page_number);
    BranchMutator(writable->memory_mut()).write_child_page(c, r->new_page, r->new_checksum);
    r->new_page = page_number;
    r->new_checksum = PENDING_CHECKSUM;
    return r;
  }

  // Room for k + 2 children covers a sibling. With k = 2, c = 1 and a sibling, the children are 0,
  // new, sibling, 2 and the keys are key0, sibling key, key1.
  const std::size_t k = accessor.num_keys();
  BranchBuilder builder(mem_, allocated_, k + 2, layout_.key_width);
  for (std::size_t j = 0; j <= k; ++j) {
    if (j == c) {
      builder.push_child(r->new_page, r->new_checksum);
      if (r->sibling) builder.push_child(r->sibling->page, r->sibling->checksum);
    } else {
      builder.push_child(*accessor.child_page(j), *accessor.child_checksum(j));
    }
  }
  for (std::size_t j = 0; j < k; ++j) {
    if (j == c && r->sibling) builder.push_key(r->sibling->key);
    builder.push_key(*accessor.key(j));
  }
  // When the last child split (c == k), its separator goes after every existing key.
  if (c == k && r->sibling) builder.push_key(r->sibling->key);

  // The guards from below are carried up unchanged; only the page and sibling belong to this
  // level.
  InsertionResult result{page_number, PENDING_CHECKSUM, std::nullopt, std::move(r->inserted_guard),
                         std::move(r->replaced_guard)};
  if (builder.should_split()) {
    auto split = builder.build_split();
    if (!split) return fail(std::move(split.error()));
    result.new_page = split->left.page_number();
    result.sibling = InsertionResult::Sibling{std::move(split->key), split->right.page_number(), PENDING_CHECKSUM};
  } else {
    auto built = builder.build();
    if (!built) return fail(std::move(built.error()));
    result.new_page = built->page_number();
  }
  // The old branch is let go only after its replacement is built.
  release(page);
  conditional_free(page_number);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Delete

StorageResult<std::optional<RawAccessGuard>> MutateHelper::delete_key(ByteView key) {
  // Deleting from an empty tree finds nothing and succeeds with no old value.
  if (!root_) return std::optional<RawAccessGuard>();
  const BtreeHeader header = *root_;
  auto root_page = mem_.get_page_extended(header.root, PageHint::None);
  if (!root_page) return fail(std::move(root_page.error()));
  auto removal = delete_helper(std::move(*root_page), header.checksum, key);
  if (!removal) return fail(std::move(removal.error()));
  auto& [result, guard] = *removal;
  // The length drops only when a pair was actually removed, which the guard's presence signals.
  const std::uint64_t length = guard ? header.length - 1 : header.length;

  if (auto* s = std::get_if<RemovalResult::Subtree>(&result.kind)) {
    root_ = BtreeHeader{s->page, s->checksum, length};
  } else if (auto* u = std::get_if<RemovalResult::UnderfullBranch>(&result.kind)) {
    root_ = BtreeHeader{u->page, u->checksum, length};  // the root is never merged
  } else if (auto* cb = std::get_if<RemovalResult::CollapsedBranch>(&result.kind)) {
    root_ = BtreeHeader{cb->page, cb->checksum, length};  // its only child becomes the root
  } else if (std::holds_alternative<RemovalResult::LeafRemoved>(result.kind)) {
    // The root leaf held only this pair, so the tree is now empty.
    root_.reset();
  } else {
    // An underfull root leaf has no sibling to merge with, so it is rebuilt without the removed
    // pair after its count is checked against the header. A root of 5 pairs must now have a length
    // of 4.
    auto& leaf = std::get<RemovalResult::UnderfullLeaf>(result.kind);
    const LeafAccessor accessor(leaf.bytes.memory(), layout_.key_width, layout_.value_width);
    if (length != accessor.num_pairs() - 1) {
      return fail(corruption::length_mismatch(header.root, header.length, accessor.num_pairs()));
    }
    LeafBuilder builder(mem_, allocated_, accessor.num_pairs() - 1, layout_.key_width, layout_.value_width);
    builder.push_all_except(accessor, leaf.removed);
    auto built = builder.build();
    if (!built) return fail(std::move(built.error()));
    root_ = BtreeHeader{built->page_number(), PENDING_CHECKSUM, length};
  }
  return std::move(guard);
}

// Returns what became of the subtree together with a guard on the removed value, which is empty
// when the key was absent.
StorageResult<MutateHelper::Removal> MutateHelper::delete_helper(PageRef page, Checksum128 checksum, ByteView key,
                                                                 std::size_t depth) {
  if (depth > kMaxTreeDepth) return fail(corruption::tree_too_deep(page.page_number()));
  const std::uint8_t kind = page.memory()[0];
  if (kind == LEAF) return delete_leaf(std::move(page), checksum, key);
  if (kind == BRANCH) return delete_branch(std::move(page), checksum, key, depth);
  return fail(corruption::unknown_page_kind(page.page_number(), kind));
}

StorageResult<MutateHelper::Removal> MutateHelper::delete_leaf(PageRef page, Checksum128 checksum, ByteView key) {
  const PageNumber page_number = page.page_number();
  const bool uncommitted = mem_.uncommitted(page_number);
  const LeafAccessor accessor(page.memory(), layout_.key_width, layout_.value_width);
  if (!uncommitted && !accessor.is_well_formed()) return fail(corruption::malformed_leaf(page_number));
  const auto position = accessor.position(key, layout_.compare);
  if (!position) return fail(corruption::malformed_leaf(page_number));
  const auto [i, found] = *position;
  // The key is absent, so the leaf is reported unchanged with its own page and checksum, and the
  // missing guard tells each level above to change nothing.
  if (!found) return Removal{RemovalResult{RemovalResult::Subtree{page_number, checksum}}, std::nullopt};

  const std::size_t n = accessor.num_pairs();
  // The bytes the leaf would need without the pair: the fixed part for n - 1 pairs plus all pair
  // bytes less the removed pair's.
  const std::uint64_t remaining = LeafAccessor::required_bytes(n - 1, 0, 0, layout_.key_width, layout_.value_width) +
                                  accessor.length_of_pairs(0, n) - accessor.length_of_pairs(i, i + 1);
  const std::uint64_t page_size = mem_.page_size();
  const bool dirty = uncommitted && allow_in_place_;
  const ByteRange value = *accessor.value_range(i);

  // A dirty leaf that is still at least half full after removal keeps its page, which goes into a
  // remove_on_drop guard with the pair's index and range, and the leaf is reported as itself with
  // a pending checksum. With 4096-byte pages this needs 2048 bytes or more remaining.
  if (dirty && n >= 2 && remaining >= page_size / 2) {
    release(page);
    auto writable = mem_.get_page_mut(page_number);
    if (!writable) return fail(std::move(writable.error()));
    return Removal{
        RemovalResult{RemovalResult::Subtree{page_number, PENDING_CHECKSUM}},
        RawAccessGuard::remove_on_drop(std::move(*writable), value, i, layout_.key_width, layout_.value_width)};
  }

  // Otherwise the old page is dropped. A lone pair leaves no leaf at all; under a third of a page
  // (1365 bytes of 4096) the old page and index go up as UnderfullLeaf for the parent to merge;
  // anything else is rebuilt without the pair.
  RemovalResult result{RemovalResult::LeafRemoved{}};
  if (n == 1) {
    // stays LeafRemoved
  } else if (remaining < page_size / 3) {
    result.kind = RemovalResult::UnderfullLeaf{page, i};
  } else {
    LeafBuilder builder(mem_, allocated_, n - 1, layout_.key_width, layout_.value_width);
    builder.push_all_except(accessor, i);
    auto built = builder.build();
    if (!built) return fail(std::move(built.error()));
    result.kind = RemovalResult::Subtree{built->page_number(), PENDING_CHECKSUM};
  }

  // In every case the guard keeps the old page readable for the value; a dirty page's number is
  // freed at once, and a committed page's number is queued.
  if (dirty) {
    free_now(page_number);
    return Removal{std::move(result), RawAccessGuard::shared_memory(std::move(page), value)};
  }
  freed_.push_back(page_number);
  return Removal{std::move(result), RawAccessGuard::read_only(std::move(page), value)};
}

StorageResult<MutateHelper::Removal> MutateHelper::delete_branch(PageRef page, Checksum128 checksum, ByteView key,
                                                                 std::size_t depth) {
  const PageNumber page_number = page.page_number();
  const bool uncommitted = mem_.uncommitted(page_number);
  const BranchAccessor accessor(page.memory(), layout_.key_width);
  if (!uncommitted && !accessor.is_well_formed()) return fail(corruption::malformed_branch(page_number));
  const auto target = accessor.child_for_key(key, layout_.compare);
  if (!target) return fail(corruption::malformed_branch(page_number));
  const auto [c, child_number] = *target;

  auto child = mem_.get_page_extended(child_number, PageHint::None);
  if (!child) return fail(std::move(child.error()));
  auto below = delete_helper(std::move(*child), *accessor.child_checksum(c), key, depth + 1);
  if (!below) return fail(std::move(below.error()));
  auto& [child_result, guard] = *below;
  // No guard means nothing was removed below, so this branch is reported unchanged.
  if (!guard) return Removal{RemovalResult{RemovalResult::Subtree{page_number, checksum}}, std::nullopt};

  const std::size_t k = accessor.num_keys();
  if (auto* subtree = std::get_if<RemovalResult::Subtree>(&child_result.kind)) {
    // As in insert_branch, a dirty branch only rewrites slot c, and skips even that when the slot
    // already names the child as pending.
    if (uncommitted && allow_in_place_) {
      const RemovalResult::Subtree linked = *subtree;
      if (linked.page == child_number && linked.checksum == PENDING_CHECKSUM &&
          *accessor.child_checksum(c) == PENDING_CHECKSUM) {
        // The slot already names the child as pending: writing it again would change no byte.
        return Removal{RemovalResult{RemovalResult::Subtree{page_number, PENDING_CHECKSUM}}, std::move(guard)};
      }
      release(page);
      auto writable = mem_.get_page_mut(page_number);
      if (!writable) return fail(std::move(writable.error()));
      PELM_ASSERT(writable->memory()[0] == BRANCH, "page {} changed kind while edited", page_number);
      BranchMutator(writable->memory_mut()).write_child_page(c, linked.page, linked.checksum);
      return Removal{RemovalResult{RemovalResult::Subtree{page_number, PENDING_CHECKSUM}}, std::move(guard)};
    }
    // The rebuild copies every child and key, then points slot c at the child's new page.
    BranchBuilder builder(mem_, allocated_, k + 1, layout_.key_width);
    builder.push_all(accessor);
    builder.replace_child(c, subtree->page, subtree->checksum);
    auto built = builder.build();
    if (!built) return fail(std::move(built.error()));
    const PageNumber new_page = built->page_number();
    release(page);
    conditional_free(page_number);
    return Removal{RemovalResult{RemovalResult::Subtree{new_page, PENDING_CHECKSUM}}, std::move(guard)};
  }

  StorageResult<RemovalResult> result = RemovalResult{RemovalResult::LeafRemoved{}};
  if (std::holds_alternative<RemovalResult::LeafRemoved>(child_result.kind)) {
    BranchBuilder builder(mem_, allocated_, k + 1, layout_.key_width);
    for (std::size_t j = 0; j <= k; ++j) {
      if (j != c) builder.push_child(*accessor.child_page(j), *accessor.child_checksum(j));
    }
    // The leaf takes its separator with it: the key to its right, or for the last child its left.
    const std::size_t dropped_key = c == k ? k - 1 : c;
    // With k = 3, removing child 1 drops key 1, and removing child 3 drops key 2.
    for (std::size_t j = 0; j < k; ++j) {
      if (j != dropped_key) builder.push_key(*accessor.key(j));
    }
    // With one key, dropping a child leaves a single child, which finalize_branch_builder reports
    // as a CollapsedBranch.
    result = finalize_branch_builder(builder);
    if (!result) return fail(std::move(result.error()));
    release(page);
    conditional_free(page_number);
  } else if (auto* leaf = std::get_if<RemovalResult::UnderfullLeaf>(&child_result.kind)) {
    // The underfull leaf is merged with a neighbour while this branch is rebuilt; underfull and
    // collapsed branch children go through merge_branch in the same way.
    result = merge_underfull_leaf(accessor, c, std::move(*leaf), page_number);
    if (!result) return fail(std::move(result.error()));
    release(page);
    conditional_free(page_number);
  } else if (auto* branch = std::get_if<RemovalResult::UnderfullBranch>(&child_result.kind)) {
    // An underfull branch is passed by its page number, and a collapsed one by its surviving
    // child.
    result = merge_branch(accessor, c, branch->page, {}, page_number);
    if (!result) return fail(std::move(result.error()));
    release(page);
    conditional_free(page_number);
  } else {
    const auto& collapsed = std::get<RemovalResult::CollapsedBranch>(child_result.kind);
    result = merge_branch(accessor, c, std::nullopt, {collapsed.page, collapsed.checksum}, page_number);
    if (!result) return fail(std::move(result.error()));
    release(page);
    conditional_free(page_number);
  }
  return Removal{std::move(*result), std::move(guard)};
}

// Rebuilds the parent with child c removed and its pairs, less the removed one, merged into
// neighbour m; the merged leaf may split again into two. The result passes through
// finalize_branch_builder, so the parent may itself come back underfull or collapsed.
StorageResult<RemovalResult> MutateHelper::merge_underfull_leaf(const BranchAccessor& parent, std::size_t c,
                                                                RemovalResult::UnderfullLeaf underfull,
                                                                PageNumber parent_page) {
  const std::size_t k = parent.num_keys();
  const std::size_t m = c == 0 ? 1 : c - 1;  // the partner: the left sibling, the right one for the first child
  const PageNumber partner_number = *parent.child_page(m);
  auto partner = mem_.get_page_extended(partner_number, PageHint::None);
  if (!partner) return fail(std::move(partner.error()));
  const LeafAccessor partner_leaf(partner->memory(), layout_.key_width, layout_.value_width);
  // A leaf's sibling must also be a leaf; anything else means the parent is malformed.
  if (partner->memory()[0] != LEAF) return fail(corruption::malformed_branch(parent_page));
  if (!mem_.uncommitted(partner_number) && !partner_leaf.is_well_formed()) {
    return fail(corruption::malformed_leaf(partner_number));
  }
  const LeafAccessor old_leaf(underfull.bytes.memory(), layout_.key_width, layout_.value_width);
  const std::uint64_t page_size = mem_.page_size();
  BranchBuilder builder(mem_, allocated_, k + 1, layout_.key_width);

  // A partner holding one pair of a page or more is left alone; the underfull leaf stays so.
  if (partner_leaf.num_pairs() == 1 && partner_leaf.total_length() >= page_size) {
    LeafBuilder rebuilt(mem_, allocated_, old_leaf.num_pairs() - 1, layout_.key_width, layout_.value_width);
    rebuilt.push_all_except(old_leaf, underfull.removed);
    auto leaf = rebuilt.build();
    if (!leaf) return fail(std::move(leaf.error()));
    // The parent keeps all its children and keys, with slot c now pointing at the rebuilt leaf.
    builder.push_all(parent);
    builder.replace_child(c, leaf->page_number(), PENDING_CHECKSUM);
    return finalize_branch_builder(builder);
  }

  std::optional<LeafBuilder::Split> split;  // keeps the split key alive until the parent is built
  // With k = 2, c = 1 and m = 0, the merged leaf takes slot 0 followed by key 1. Key 0, which
  // separated the two, disappears, giving the children merged, 2 and the key key1.
  for (std::size_t j = 0; j <= k; ++j) {
    if (j == c) continue;
    if (j != m) {
      builder.push_child(*parent.child_page(j), *parent.child_checksum(j));
      if (j < k) builder.push_key(*parent.key(j));
      continue;
    }
    LeafBuilder merged(mem_, allocated_, old_leaf.num_pairs() - 1 + partner_leaf.num_pairs(), layout_.key_width,
                       layout_.value_width);
    // Pairs are pushed in key order, the left-hand page's pairs first.
    if (c < m) {
      merged.push_all_except(old_leaf, underfull.removed);
      merged.push_all_except(partner_leaf, std::nullopt);
    } else {
      merged.push_all_except(partner_leaf, std::nullopt);
      merged.push_all_except(old_leaf, underfull.removed);
    }
    if (merged.should_split()) {
      auto built = merged.build_split();
      if (!built) return fail(std::move(built.error()));
      split = std::move(*built);
      builder.push_child(split->left.page_number(), PENDING_CHECKSUM);
      builder.push_key(split->key);
      builder.push_child(split->right.page_number(), PENDING_CHECKSUM);
    } else {
      auto built = merged.build();
      if (!built) return fail(std::move(built.error()));
      builder.push_child(built->page_number(), PENDING_CHECKSUM);
    }
    // The key after the right member of the pair stays as the merged child's right separator; no
    // key follows the last child.
    if (std::max(c, m) < k) builder.push_key(*parent.key(std::max(c, m)));
  }
  auto result = finalize_branch_builder(builder);
  if (!result) return fail(std::move(result.error()));
  // Only the partner is freed here, since delete_leaf has already freed or queued the underfull
  // leaf.
  conditional_free(partner_number);
  return result;
}

// Works like merge_underfull_leaf for a branch child. The child's children, or a collapsed child's
// single surviving child, are joined with partner m's children around their separator from the
// parent, which moves down into the merged branch.
StorageResult<RemovalResult> MutateHelper::merge_branch(const BranchAccessor& parent, std::size_t c,
                                                        std::optional<PageNumber> underfull,
                                                        BranchBuilder::Child collapsed_child, PageNumber parent_page) {
  const std::size_t k = parent.num_keys();
  const std::size_t m = c == 0 ? 1 : c - 1;
  const PageNumber partner_number = *parent.child_page(m);
  auto partner = mem_.get_page_extended(partner_number, PageHint::None);
  if (!partner) return fail(std::move(partner.error()));
  // A branch's sibling must also be a branch; anything else means the parent is malformed.
  if (partner->memory()[0] != BRANCH) return fail(corruption::malformed_branch(parent_page));
  const BranchAccessor partner_branch(partner->memory(), layout_.key_width);
  if (!mem_.uncommitted(partner_number) && !partner_branch.is_well_formed()) {
    return fail(corruption::malformed_branch(partner_number));
  }
  std::optional<PageRef> underfull_page;
  if (underfull) {
    auto fetched = mem_.get_page_extended(*underfull, PageHint::None);
    if (!fetched) return fail(std::move(fetched.error()));
    underfull_page = std::move(*fetched);
  }

  // The merged child: the underfull branch's children and keys, or the collapsed branch's one
  // child, joined with the partner's around the separator, which moves down.
  const std::size_t own_children =
      underfull_page ? BranchAccessor(underfull_page->memory(), layout_.key_width).count_children() : 1;
  BranchBuilder merged(mem_, allocated_, own_children + partner_branch.count_children(), layout_.key_width);
  // min(c, m) is the key between the two: key 0 for c = 0, m = 1, and key 2 for c = 3, m = 2.
  const ByteView separator = *parent.key(std::min(c, m));
  auto push_own = [&] {
    if (underfull_page) {
      merged.push_all(BranchAccessor(underfull_page->memory(), layout_.key_width));
    } else {
      merged.push_child(collapsed_child.page, collapsed_child.checksum);
    }
  };
  // With c = 0 and a collapsed child X, the merged branch is X, key 0, then the partner's children
  // and keys.
  if (c < m) {
    push_own();
    merged.push_key(separator);
    merged.push_all(partner_branch);
  } else {
    merged.push_all(partner_branch);
    merged.push_key(separator);
    push_own();
  }

  BranchBuilder builder(mem_, allocated_, k + 1, layout_.key_width);
  std::optional<BranchBuilder::Split> split;
  for (std::size_t j = 0; j <= k; ++j) {
    if (j == c) continue;
    if (j != m) {
      builder.push_child(*parent.child_page(j), *parent.child_checksum(j));
      if (j < k) builder.push_key(*parent.key(j));
      continue;
    }
    // A merged branch too large for one page is split in two, and its split key is inserted into
    // the parent between the halves.
    if (merged.should_split()) {
      auto built = merged.build_split();
      if (!built) return fail(std::move(built.error()));
      split = std::move(*built);
      builder.push_child(split->left.page_number(), PENDING_CHECKSUM);
      builder.push_key(split->key);
      builder.push_child(split->right.page_number(), PENDING_CHECKSUM);
    } else {
      auto built = merged.build();
      if (!built) return fail(std::move(built.error()));
      builder.push_child(built->page_number(), PENDING_CHECKSUM);
    }
    if (std::max(c, m) < k) builder.push_key(*parent.key(std::max(c, m)));
  }
  auto result = finalize_branch_builder(builder);
  if (!result) return fail(std::move(result.error()));
  conditional_free(partner_number);
  // The underfull branch's read handle is dropped before its page is freed, as release() does for
  // other pages.
  if (underfull) {
    underfull_page.reset();
    conditional_free(*underfull);
  }
  return result;
}

// With one child left, no page is built; the child itself is reported as CollapsedBranch so the
// level above can take it in directly. Otherwise the branch is built and marked underfull below a
// third of a page, for example 1000 bytes of a 4096-byte page.
StorageResult<RemovalResult> MutateHelper::finalize_branch_builder(BranchBuilder& builder) {
  PELM_ASSERT(builder.num_children() >= 1, "a branch without children");
  if (builder.num_children() == 1) {
    const auto& only = builder.child(0);
    return RemovalResult{RemovalResult::CollapsedBranch{only.page, only.checksum}};
  }
  const std::size_t used = builder.required_bytes();
  auto built = builder.build();
  if (!built) return fail(std::move(built.error()));
  if (used < mem_.page_size() / 3) {
    return RemovalResult{RemovalResult::UnderfullBranch{built->page_number(), PENDING_CHECKSUM}};
  }
  return RemovalResult{RemovalResult::Subtree{built->page_number(), PENDING_CHECKSUM}};
}

// ---------------------------------------------------------------------------------------------
// In-place overwrite

StorageResult<void> MutateHelper::insert_inplace(ByteView key, ByteView value) {
  // Overwrites the value of a key already present with one no longer than it, editing every page
  // on the path in place; every such page must be uncommitted, as the helper asserts.
  if (!root_) PELM_FATAL("Key not found (tree is empty)");
  const BtreeHeader header = *root_;
  // The root is taken writable directly, since no page on this path is rebuilt.
  auto root_page = mem_.get_page_mut(header.root);
  if (!root_page) return fail(std::move(root_page.error()));
  auto done = insert_inplace_helper(std::move(*root_page), key, value);
  if (!done) return done;
  // The content has changed, so only the root's checksum becomes pending; its page and length stay
  // the same.
  root_ = BtreeHeader{header.root, PENDING_CHECKSUM, header.length};
  PELM_ASSERT(freed_.empty(), "assertion failed: fake_freed_pages.is_empty()");
  return {};
}

StorageResult<void> MutateHelper::insert_inplace_helper(PageMut page, ByteView key, ByteView value, std::size_t depth) {
  const PageNumber page_number = page.page_number();
  PELM_ASSERT(mem_.uncommitted(page_number), "assertion failed: self.mem.uncommitted(page.get_page_number())");
  if (depth > kMaxTreeDepth) return fail(corruption::tree_too_deep(page_number));
  const std::uint8_t kind = page.memory()[0];
  if (kind == LEAF) {
    const LeafAccessor accessor(page.memory(), layout_.key_width, layout_.value_width);
    const auto position = accessor.position(key, layout_.compare);
    if (!position) return fail(corruption::malformed_leaf(page_number));
    PELM_ASSERT(position->found, "assertion failed: found");
    const std::size_t old_len = accessor.value_range(position->index)->size();
    PELM_ASSERT(value.size() <= old_len, "assertion failed: value.len() <= old_len");
    // The found pair is overwritten at its own index with the new value, which is no longer than
    // the old one.
    LeafMutator(page.memory_mut(), layout_.key_width, layout_.value_width).insert(position->index, true, key, value);
    return {};
  }
  if (kind != BRANCH) return fail(corruption::unknown_page_kind(page_number, kind));
  const BranchAccessor accessor(page.memory(), layout_.key_width);
  const auto target = accessor.child_for_key(key, layout_.compare);
  if (!target) return fail(corruption::malformed_branch(page_number));
  const auto [c, child_number] = *target;
  auto child = mem_.get_page_mut(child_number);
  if (!child) return fail(std::move(child.error()));
  auto done = insert_inplace_helper(std::move(*child), key, value, depth + 1);
  if (!done) return done;
  // The child keeps its page number but its content changed, so the slot's checksum is reset to
  // pending.
  BranchMutator(page.memory_mut()).write_child_page(c, child_number, PENDING_CHECKSUM);
  return {};
}

}  // namespace pelm
