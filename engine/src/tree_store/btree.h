// Trees: the read view of one tree at one moment (Btree), the writable tree of a write
// transaction (BtreeMut), the verification view (RawBtree), and their untyped cores, which work on
// encoded bytes with the tree's fixed widths and key order (TreeLayout).
//
// Lifetimes: a view or tree keeps its page store and its transaction's registration alive by
// reference count; the guards it hands out keep their own bytes alive and may outlive it and any
// later change of the tree. Two exceptions: while a guard that holds one of the tree's pages
// writable (a pending in-place removal, a reserved value) is alive, the tree refuses (fatally) to
// be read or changed; and a page still in the tree that a read-only guard shares cannot be edited
// in place (the page store's shared-buffer rule, fatal). Every guard of a writable tree is counted
// in its transaction's state, so that the commit can refuse while any is alive. Each tree belongs
// to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "page_store/btree_header.h"
#include "page_store/page_store.h"
#include "tree_store/access_guard.h"
#include "tree_store/btree_iters.h"
#include "tree_store/checksums.h"
#include "tree_store/page_layout.h"
#include "tree_store/tree_transaction_state.h"

namespace pelm {

class TransactionGuard;

// ---------------------------------------------------------------------------------------------
// Untyped cores

// The read view of one tree: its root header and root page, fetched once.
class UntypedBtree {
 public:
  // Fetches the root page with `hint` (Clean for read transactions, None inside a write transaction).
  static StorageResult<UntypedBtree> create(std::optional<BtreeHeader> root, TreeLayout layout, PageHint hint,
                                            std::shared_ptr<TransactionGuard> guard, std::shared_ptr<PageStore> mem);

  const std::optional<BtreeHeader>& header() const { return root_; }
  std::uint64_t len() const { return root_ ? root_->length : 0; }
  const TreeLayout& layout() const { return layout_; }

  StorageResult<std::optional<RawAccessGuard>> get(ByteView key) const;
  // get() for a caller that only looks at the value: `found` gets its bytes for the length of the
  // call (true) or is not called (false). No page handle is made on the way down, so the call
  // must be short and take no engine lock.
  StorageResult<bool> visit_value(ByteView key, PageStore::PageBytesVisitor found) const;
  // The rightmost pair: (key guard, value guard).
  StorageResult<std::optional<std::pair<RawAccessGuard, RawAccessGuard>>> last() const;
  StorageResult<BtreeRangeIter> range(RangeStart start = RangeStart::unbounded(),
                                      RangeEnd end = RangeEnd::unbounded()) const;
  // Every page of the tree, root first, each branch before its children.
  StorageResult<void> visit_pages(const PageVisitor& visitor) const;

 private:
  UntypedBtree(std::optional<BtreeHeader> root, std::optional<PageRef> root_page, TreeLayout layout, PageHint hint,
               std::shared_ptr<TransactionGuard> guard, std::shared_ptr<PageStore> mem);
  StorageResult<std::pair<RawAccessGuard, RawAccessGuard>> last_helper(PageRef page, std::size_t depth) const;

  // Released in reverse order: the root page, the store, the transaction's registration.
  std::shared_ptr<TransactionGuard> guard_;
  std::shared_ptr<PageStore> mem_;
  std::optional<BtreeHeader> root_;
  std::optional<PageRef> root_page_;
  TreeLayout layout_;
  PageHint hint_;
};

// Recomputes the checksums of a stored tree and compares them with those its parents hold.
class RawBtree {
 public:
  RawBtree(std::optional<BtreeHeader> root, Width key_width, Width value_width, std::shared_ptr<PageStore> mem)
      : root_(root), key_width_(key_width), value_width_(value_width), mem_(std::move(mem)) {}

  // True for an empty tree; false at the first mismatch or layout fault.
  StorageResult<bool> verify_checksum() const;
  StorageResult<bool> verify_checksum_helper(PageNumber page, Checksum128 expected) const;

 private:
  std::optional<BtreeHeader> root_;
  Width key_width_;
  Width value_width_;
  std::shared_ptr<PageStore> mem_;
};

// The writable tree of a write transaction.
class UntypedBtreeMut {
 public:
  // `state` is shared by every writable tree of the transaction; none gives the tree a private one.
  UntypedBtreeMut(std::optional<BtreeHeader> root, TreeLayout layout, std::shared_ptr<TransactionGuard> guard,
                  std::shared_ptr<PageStore> mem, std::shared_ptr<FreedPagesList> freed_pages,
                  std::shared_ptr<AllocatedPagesTracker> allocated_pages,
                  std::shared_ptr<TreeTransactionState> state = nullptr);

  const std::optional<BtreeHeader>& get_root() const { return root_; }
  std::uint64_t len() const { return root_ ? root_->length : 0; }
  const TreeLayout& layout() const { return layout_; }
  const std::shared_ptr<TreeTransactionState>& state() const { return state_; }
  // Guards of this tree alive that hold one of its pages writable.
  std::size_t live_writable_guards() const { return writable_guards_->live(); }

  // Inserts or replaces; yields the value the key held before.
  StorageResult<std::optional<RawAccessGuard>> insert(ByteView key, ByteView value);
  // Removes the key; yields the removed value.
  StorageResult<std::optional<RawAccessGuard>> remove(ByteView key);
  // Removes the key without editing any page in place; every page taken out of the tree goes to
  // `collected` (neither freed nor listed), for a removal while a range over the old pages is alive.
  StorageResult<std::optional<RawAccessGuard>> remove_collecting(ByteView key, std::vector<PageNumber>& collected);
  // Inserts the key with `value_length` zero bytes and yields a writable view of them.
  StorageResult<WritableValueGuard> insert_reserve(ByteView key, std::uint32_t value_length);
  // Overwrites the value of a key written in this transaction with one no longer, without
  // allocating or freeing. Broken preconditions are fatal.
  StorageResult<void> insert_inplace(ByteView key, ByteView value);

  StorageResult<std::optional<RawAccessGuard>> get(ByteView key) const;
  StorageResult<UntypedBtree> read_tree() const;
  // From the first pair up to an exclusive end key.
  StorageResult<BtreeRangeIter> range(ByteView end_exclusive) const;
  StorageResult<BtreeRangeIter> range(RangeStart start, RangeEnd end) const;

  // Computes the checksums of this transaction's pages of the tree, stores the root's in the
  // header and returns the header. A committed root computes nothing.
  StorageResult<std::optional<BtreeHeader>> finalize_dirty_checksums();
  StorageResult<Checksum128> finalize_dirty_checksums_helper(PageNumber page) const;
  // Hands every leaf of the tree written in this transaction to the visitor, writable.
  StorageResult<void> visit_dirty_leaves(const DirtyLeafVisitor& visitor) const;
  StorageResult<void> dirty_leaf_visitor_helper(PageNumber page, const DirtyLeafVisitor& visitor) const;

 private:
  void expect_no_writable_guards() const;
  void register_guard(RawAccessGuard& guard) const;
  template <class T>
  StorageResult<T> watch(StorageResult<T> result) const;

  std::shared_ptr<TransactionGuard> guard_;
  std::shared_ptr<PageStore> mem_;
  std::shared_ptr<FreedPagesList> freed_pages_;
  std::shared_ptr<AllocatedPagesTracker> allocated_pages_;
  std::shared_ptr<TreeTransactionState> state_;
  std::shared_ptr<GuardCount> writable_guards_;  // live guards that hold one of its pages writable
  std::optional<BtreeHeader> root_;
  TreeLayout layout_;
};

// ---------------------------------------------------------------------------------------------
// Typed trees

template <StoredKey K, StoredValue V>
class Btree {
 public:
  static StorageResult<Btree> create(std::optional<BtreeHeader> root, PageHint hint,
                                     std::shared_ptr<TransactionGuard> guard, std::shared_ptr<PageStore> mem) {
    auto tree = UntypedBtree::create(root, TreeLayout::of<K, V>(), hint, std::move(guard), std::move(mem));
    if (!tree) return std::unexpected(std::move(tree.error()));
    return Btree(std::move(*tree));
  }
  explicit Btree(UntypedBtree tree) : tree_(std::move(tree)) {}

  StorageResult<std::optional<AccessGuard<V>>> get(const K& key) const {
    const auto encoded = Value<K>::as_bytes(key);
    return wrap<V>(tree_.get(ByteView(encoded)));
  }
  StorageResult<std::optional<std::pair<AccessGuard<K>, AccessGuard<V>>>> last() const {
    auto found = tree_.last();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    return std::pair{AccessGuard<K>(std::move((*found)->first)), AccessGuard<V>(std::move((*found)->second))};
  }
  StorageResult<BtreeRangeIter> range() const { return tree_.range(); }
  const std::optional<BtreeHeader>& header() const { return tree_.header(); }
  std::uint64_t len() const { return tree_.len(); }
  const UntypedBtree& untyped() const { return tree_; }

  template <StoredValue T>
  static StorageResult<std::optional<AccessGuard<T>>> wrap(StorageResult<std::optional<RawAccessGuard>> raw) {
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (!*raw) return std::nullopt;
    return AccessGuard<T>(std::move(**raw));
  }

 private:
  UntypedBtree tree_;
};

template <StoredKey K, StoredValue V>
class BtreeMut {
 public:
  BtreeMut(std::optional<BtreeHeader> root, std::shared_ptr<TransactionGuard> guard, std::shared_ptr<PageStore> mem,
           std::shared_ptr<FreedPagesList> freed_pages, std::shared_ptr<AllocatedPagesTracker> allocated_pages,
           std::shared_ptr<TreeTransactionState> state = nullptr)
      : tree_(root, TreeLayout::of<K, V>(), std::move(guard), std::move(mem), std::move(freed_pages),
              std::move(allocated_pages), std::move(state)) {}

  StorageResult<std::optional<AccessGuard<V>>> insert(const K& key, const V& value) {
    const auto k = Value<K>::as_bytes(key);
    const auto v = Value<V>::as_bytes(value);
    return Btree<K, V>::template wrap<V>(tree_.insert(ByteView(k), ByteView(v)));
  }
  StorageResult<std::optional<AccessGuard<V>>> remove(const K& key) {
    const auto k = Value<K>::as_bytes(key);
    return Btree<K, V>::template wrap<V>(tree_.remove(ByteView(k)));
  }
  StorageResult<std::optional<AccessGuard<V>>> get(const K& key) const {
    const auto k = Value<K>::as_bytes(key);
    return Btree<K, V>::template wrap<V>(tree_.get(ByteView(k)));
  }
  StorageResult<WritableValueGuard> insert_reserve(const K& key, std::uint32_t value_length) {
    const auto k = Value<K>::as_bytes(key);
    return tree_.insert_reserve(ByteView(k), value_length);
  }
  StorageResult<void> insert_inplace(const K& key, const V& value) {
    const auto k = Value<K>::as_bytes(key);
    const auto v = Value<V>::as_bytes(value);
    return tree_.insert_inplace(ByteView(k), ByteView(v));
  }
  StorageResult<Btree<K, V>> read_tree() const {
    auto tree = tree_.read_tree();
    if (!tree) return std::unexpected(std::move(tree.error()));
    return Btree<K, V>(std::move(*tree));
  }
  StorageResult<BtreeRangeIter> range(const K& end_exclusive) const {
    const auto k = Value<K>::as_bytes(end_exclusive);
    return tree_.range(ByteView(k));
  }
  StorageResult<std::optional<BtreeHeader>> finalize_dirty_checksums() { return tree_.finalize_dirty_checksums(); }

  const std::optional<BtreeHeader>& get_root() const { return tree_.get_root(); }
  std::uint64_t len() const { return tree_.len(); }
  UntypedBtreeMut& untyped() { return tree_; }
  const UntypedBtreeMut& untyped() const { return tree_; }

 private:
  UntypedBtreeMut tree_;
};

}  // namespace pelm
