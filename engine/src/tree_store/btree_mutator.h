// Copy-on-write insert and delete of one tree of the running write transaction.
//
// A page allocated in this transaction (uncommitted) may be edited in place when the operation
// allows it; every other page on the path is written anew and the old page is released: freed at
// once when uncommitted, otherwise appended to the freed-pages list, which the transaction empties
// after its commit. Every page written here stands in its parent's child slot, or in the root
// header, with PENDING_CHECKSUM until the commit computes its checksum.
//
// A page is released only after its replacement is built, so a failure leaves the pages above it
// in place; pages already released below the failure stay released, and the caller must treat
// the transaction as failed.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "page_store/btree_header.h"
#include "page_store/page_store.h"
#include "tree_store/access_guard.h"
#include "tree_store/branch_page.h"
#include "tree_store/page_layout.h"

namespace pelm {

// What one level of an insert hands to the level above.
struct InsertionResult {
  // A new page immediately to the right of new_page; its key is the last key of new_page's subtree.
  struct Sibling {
    std::vector<std::uint8_t> key;
    PageNumber page;
    Checksum128 checksum;
  };

  PageNumber new_page;       // what now stands where the visited page stood (the left page of a split)
  Checksum128 new_checksum;  // PENDING_CHECKSUM unless the visited page was kept unchanged
  std::optional<Sibling> sibling;
  WritableValueGuard inserted_guard;             // the inserted value's bytes
  std::optional<RawAccessGuard> replaced_guard;  // the value the key held before, if any
};

// What one level of a delete hands to the level above.
struct RemovalResult {
  // A complete subtree that stays linked in place of the old child.
  struct Subtree {
    PageNumber page;
    Checksum128 checksum;
  };
  // The leaf held only the removed pair and no longer exists.
  struct LeafRemoved {};
  // The leaf without pair `removed` would be underfull; the level above rebuilds it. `bytes` is the
  // old leaf (its page may already be freed; the buffer stays readable).
  struct UnderfullLeaf {
    PageRef bytes;
    std::size_t removed;
  };
  // A newly built branch under the underfull limit, to be merged by the level above.
  struct UnderfullBranch {
    PageNumber page;
    Checksum128 checksum;
  };
  // The branch was left with one child; no page was built for it.
  struct CollapsedBranch {
    PageNumber page;
    Checksum128 checksum;
  };

  std::variant<Subtree, LeafRemoved, UnderfullLeaf, UnderfullBranch, CollapsedBranch> kind;
};

// The context of one insert or delete. The caller lends the root slot and the freed-pages list
// (whose mutex it holds for the whole operation); the allocated-pages tracker is locked here
// around each single allocation or immediate free.
class MutateHelper {
 public:
  MutateHelper(std::optional<BtreeHeader>& root, PageStore& mem, std::vector<PageNumber>& freed,
               AllocatedPagesTracker& allocated, TreeLayout layout, bool allow_in_place);

  // Inserts or replaces; the root slot takes the new header. Yields the replaced value.
  StorageResult<std::optional<RawAccessGuard>> insert(ByteView key, ByteView value);
  // Inserts the key with value_length zero bytes (dropping any previous value) and yields a
  // writable view of those bytes.
  StorageResult<WritableValueGuard> insert_reserve(ByteView key, std::size_t value_length);
  // Removes the key; the root slot takes the new header. Yields the removed value.
  StorageResult<std::optional<RawAccessGuard>> delete_key(ByteView key);
  // Overwrites the value of a present key inside pages of this transaction, allocating and
  // freeing nothing. Broken preconditions are fatal.
  StorageResult<void> insert_inplace(ByteView key, ByteView value);

  StorageResult<InsertionResult> insert_helper(PageRef page, Checksum128 page_checksum, ByteView key, ByteView value,
                                               std::size_t depth = 1);
  // The removed value's guard is none when the key was absent.
  using Removal = std::pair<RemovalResult, std::optional<RawAccessGuard>>;
  StorageResult<Removal> delete_helper(PageRef page, Checksum128 checksum, ByteView key, std::size_t depth = 1);
  StorageResult<RemovalResult> finalize_branch_builder(BranchBuilder& builder);
  StorageResult<void> insert_inplace_helper(PageMut page, ByteView key, ByteView value, std::size_t depth = 1);

  // Releases a page taken out of the tree: freed at once when uncommitted and in-place edits are
  // allowed, otherwise appended to the freed-pages list.
  void conditional_free(PageNumber page);

 private:
  StorageResult<std::pair<WritableValueGuard, std::optional<RawAccessGuard>>> insert_root(ByteView key, ByteView value);
  StorageResult<InsertionResult> insert_leaf(PageRef page, Checksum128 page_checksum, ByteView key, ByteView value);
  StorageResult<InsertionResult> insert_branch(PageRef page, ByteView key, ByteView value, std::size_t depth);
  StorageResult<Removal> delete_leaf(PageRef page, Checksum128 checksum, ByteView key);
  StorageResult<Removal> delete_branch(PageRef page, Checksum128 checksum, ByteView key, std::size_t depth);
  StorageResult<RemovalResult> merge_underfull_leaf(const BranchAccessor& parent, std::size_t c,
                                                    RemovalResult::UnderfullLeaf underfull, PageNumber parent_page);
  StorageResult<RemovalResult> merge_branch(const BranchAccessor& parent, std::size_t c,
                                            std::optional<PageNumber> underfull, BranchBuilder::Child collapsed_child,
                                            PageNumber parent_page);
  void free_now(PageNumber page);

  std::optional<BtreeHeader>& root_;
  PageStore& mem_;
  std::vector<PageNumber>& freed_;
  AllocatedPagesTracker& allocated_;
  TreeLayout layout_;
  bool allow_in_place_;
};

}  // namespace pelm
