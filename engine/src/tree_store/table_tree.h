// Table catalogs: a B-tree from table name ("&str") to its definition record
// (InternalTableDefinition). Every file has two: the user catalog under the data root and the
// system catalog (the engine's own tables) under the system root.
//
// TableTree: a read view of one catalog, to find a table and check it against the requested types.
// TableTreeMut: the writable catalog of one write transaction. Besides the catalog tree it keeps
// the roots that released tables staged (`pending_table_updates`); the commit writes them into the
// catalog with their checksums, an abort drops them. Pending updates are walked in name order, so
// that the same operations give the same file bytes.
//
// Not thread-safe: the write transaction uses each TableTreeMut only with its namespace's mutex held.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "page_store/btree_header.h"
#include "page_store/page_store.h"
#include "pelm/error.h"
#include "tree_store/btree.h"
#include "tree_store/table_tree_base.h"

namespace pelm {

class TransactionGuard;

// The catalog tree's own layout: "&str" names to variable-width records.
TreeLayout catalog_layout();

using TableLookup = std::expected<std::optional<InternalTableDefinition>, TableError>;

class TableTree {
 public:
  static StorageResult<TableTree> create(std::optional<BtreeHeader> root, PageHint hint,
                                         std::shared_ptr<TransactionGuard> guard, std::shared_ptr<PageStore> mem);

  // None when the catalog has no such name; the kind and alignment checks apply.
  TableLookup get_table_untyped(std::string_view name) const;
  // Then the type names and fixed widths must equal the requested ones.
  TableLookup get_table(std::string_view name, const detail::TableTypes& types) const;

  const UntypedBtree& tree() const { return tree_; }

 private:
  explicit TableTree(UntypedBtree tree) : tree_(std::move(tree)) {}
  UntypedBtree tree_;
};

struct PendingTableUpdate {
  std::optional<BtreeHeader> staged_root;
  std::uint64_t staged_length = 0;
  friend bool operator==(const PendingTableUpdate&, const PendingTableUpdate&) = default;
};

class TableTreeMut {
 public:
  // Writes go to fresh pages only when something is written; `state` is the transaction's shared
  // tree state (none gives the catalog a private one).
  TableTreeMut(std::optional<BtreeHeader> root, std::shared_ptr<TransactionGuard> guard, std::shared_ptr<PageStore> mem,
               std::shared_ptr<FreedPagesList> freed_pages, std::shared_ptr<AllocatedPagesTracker> allocated_pages,
               std::shared_ptr<TreeTransactionState> state = nullptr);
  TableTreeMut(TableTreeMut&&) noexcept = default;
  TableTreeMut& operator=(TableTreeMut&&) = delete;
  // Fatal when the allocated-pages record still tracks a page.
  ~TableTreeMut();

  // The lookups of TableTree over the catalog as this transaction left it, with staged roots applied.
  TableLookup lookup_table(std::string_view name, const detail::TableTypes& types) const;
  TableLookup lookup_table_untyped(std::string_view name) const;
  // The table's definition, inserting a new empty one when the catalog has no such name.
  std::expected<InternalTableDefinition, TableError> open_or_create_table(std::string_view name,
                                                                          const detail::TableTypes& types);

  void stage_update_table_root(std::string_view name, std::optional<BtreeHeader> root, std::uint64_t length);
  const PendingTableUpdate* pending_update(std::string_view name) const;
  bool has_pending_updates() const { return !pending_table_updates_.empty(); }

  // Commit: writes every staged root that differs from the stored one, with its checksums, and
  // empties the staged updates (also when it fails).
  StorageResult<void> flush_table_root_updates();
  // Commit, after the flush: the checksums of the catalog's own pages written in this
  // transaction; the catalog's root header (none for an empty catalog).
  StorageResult<std::optional<BtreeHeader>> finalize_dirty_checksums();
  // Abort: drops every staged update and closes the allocated-pages record.
  void clear_root_updates_and_close();

  // Recomputes the checksum of every page of the catalog and of every table it lists.
  StorageResult<bool> verify_checksums() const;

  // Deletes a table: all its pages go to the freed-pages list (none freed at once), its staged
  // update is dropped and its entry removed. False when the catalog has no such name.
  std::expected<bool, TableError> remove_table(std::string_view name);

  // Fills a new system table and writes its definition so that the catalog changes in place at
  // the end (no allocation or free after the fill).
  using Fill = std::function<StorageResult<void>(UntypedBtreeMut&)>;
  StorageResult<void> create_filled_table(std::string_view name, const detail::TableTypes& types, const Fill& fill);
  // Adds entries to a system table (defined here when the catalog lacks it), then overwrites its
  // definition in place.
  StorageResult<void> extend_table_in_place(std::string_view name, const detail::TableTypes& types, const Fill& fill);

  const std::optional<BtreeHeader>& root() const { return tree_.get_root(); }
  const std::shared_ptr<PageStore>& mem() const { return mem_; }
  const std::shared_ptr<TransactionGuard>& guard() const { return guard_; }
  const std::shared_ptr<FreedPagesList>& freed_pages() const { return freed_pages_; }
  const std::shared_ptr<AllocatedPagesTracker>& allocated_pages() const { return allocated_pages_; }
  const std::shared_ptr<TreeTransactionState>& tree_state() const { return tree_.state(); }

 private:
  StorageResult<std::optional<InternalTableDefinition>> stored_definition(std::string_view name) const;
  StorageResult<void> write_definition(std::string_view name, const InternalTableDefinition& definition);

  UntypedBtreeMut tree_;
  std::shared_ptr<TransactionGuard> guard_;
  std::shared_ptr<PageStore> mem_;
  std::map<std::string, PendingTableUpdate, std::less<>> pending_table_updates_;
  std::shared_ptr<FreedPagesList> freed_pages_;
  std::shared_ptr<AllocatedPagesTracker> allocated_pages_;
};

}  // namespace pelm
