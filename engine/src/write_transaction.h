// WriteTransactionState: everything one write transaction holds, shared by its public handle and
// by every table opened from it.
//
//   tables           the user tables: catalog (data root), open-table map, user freed-pages list,
//                    user allocated-pages record
//   system_tables    the engine's own tables: catalog (system root), system freed-pages list
//   freed_tree       the version-2 list of freed pages by transaction (freed root); its own
//                    replaced pages go to post_commit_frees
//   legacy_freed_pages  pages waiting to be written into the freed tree at commit
//
// Lock order (one thread holds the transaction at a time, so these locks only guard against
// misuse): `tables` before the tracker's lock and before the page store's; `system_tables`
// before the tracker's and the page store's. The freed tree and `system_tables` are taken in both
// orders by the commit (freed tree first while releasing old lists, `system_tables` first while
// writing new ones); that is safe only because no other thread ever takes them, and every such
// pair is taken on the committing thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract_if.h"
#include "page_store/transactional_memory.h"
#include "pelm/error.h"
#include "pelm/table.h"
#include "pelm/transaction.h"
#include "record_types.h"
#include "savepoint.h"
#include "transaction_tracker.h"
#include "tree_store/btree.h"
#include "tree_store/table_tree.h"
#include "util/locked.h"

namespace pelm::detail {

class WriteTransactionState;
class WriteTableCore;

struct TableNamespace {
  struct OpenTable {
    SourceLocation location;
    WriteTableCore* table;  // leaves the map before the table is destroyed
  };

  TableTreeMut table_tree;
  std::map<std::string, OpenTable, std::less<>> open_tables;
  std::shared_ptr<AllocatedPagesTracker> allocated_pages;
  std::shared_ptr<FreedPagesList> freed_pages;
};

struct SystemNamespace {
  TableTreeMut table_tree;
  std::shared_ptr<FreedPagesList> freed_pages;
  std::shared_ptr<TransactionGuard> guard;

  std::shared_ptr<FreedPagesList> system_freed_pages() const { return freed_pages; }
};

// One internal table, open while its namespace's lock is held. Its release stages its root in
// the system catalog.
class SystemTable {
 public:
  SystemTable(std::string name, SystemNamespace& ns, UntypedBtreeMut tree,
              std::shared_ptr<AllocatedPagesTracker> allocated_pages)
      : name_(std::move(name)), namespace_(&ns), tree_(std::move(tree)), allocated_pages_(std::move(allocated_pages)) {}
  SystemTable(SystemTable&& other) noexcept
      : name_(std::move(other.name_)),
        namespace_(std::exchange(other.namespace_, nullptr)),
        tree_(std::move(other.tree_)),
        allocated_pages_(std::move(other.allocated_pages_)) {}
  SystemTable& operator=(SystemTable&&) = delete;
  ~SystemTable();

  const std::string& name() const { return name_; }
  UntypedBtreeMut& tree() { return tree_; }
  const UntypedBtreeMut& tree() const { return tree_; }
  const std::shared_ptr<FreedPagesList>& freed_pages() const { return namespace_->freed_pages; }
  const std::shared_ptr<AllocatedPagesTracker>& allocated_pages() const { return allocated_pages_; }
  // True when the table has no entry at all (walks at most one entry).
  StorageResult<bool> is_empty() const;
  // Removes, as it walks them, every entry below `end_exclusive`; the pages the removals free go
  // to the system freed-pages list (or back at once) when the ExtractIf is destroyed.
  StorageResult<ExtractIf> extract_from_if(ByteView end_exclusive);

 private:
  std::string name_;
  SystemNamespace* namespace_;
  UntypedBtreeMut tree_;
  std::shared_ptr<AllocatedPagesTracker> allocated_pages_;
};

// The engine's internal tables and their types.
namespace system_table {
inline constexpr std::string_view ALLOCATOR_STATE = "allocator_state";
inline constexpr std::string_view DATA_PAGES_ALLOCATED = "data_pages_allocated";
inline constexpr std::string_view DATA_PAGES_UNREACHABLE = "data_pages_unreachable";
inline constexpr std::string_view SYSTEM_PAGES_UNREACHABLE = "system_pages_unreachable";
inline constexpr std::string_view NEXT_SAVEPOINT_ID = "next_savepoint_id";
inline constexpr std::string_view PERSISTENT_SAVEPOINTS = "persistent_savepoints";

TableTypes page_list_types();
TableTypes allocator_state_types();
TableTypes next_savepoint_id_types();
TableTypes persistent_savepoints_types();
}  // namespace system_table

// The writable table behind a public Table<K, V>.
class WriteTableCore {
 public:
  WriteTableCore(std::string name, std::shared_ptr<WriteTransactionState> txn, UntypedBtreeMut tree)
      : name_(std::move(name)), txn_(std::move(txn)), tree_(std::move(tree)), ranges_(std::make_shared<GuardCount>()) {}
  WriteTableCore(const WriteTableCore&) = delete;
  WriteTableCore& operator=(const WriteTableCore&) = delete;
  // Closes the table (stages its root) unless its transaction already did.
  ~WriteTableCore();

  const std::string& name() const { return name_; }
  UntypedBtreeMut& tree() { return tree_; }
  const UntypedBtreeMut& tree() const { return tree_; }
  WriteTransactionState& transaction() const { return *txn_; }
  const std::shared_ptr<GuardCount>& ranges() const { return ranges_; }
  bool is_open() const { return open_.load(std::memory_order_acquire); }
  // Under the transaction's `tables` lock: stages the root and leaves the open-table map.
  void close_locked(TableNamespace& ns);

 private:
  std::string name_;
  std::shared_ptr<WriteTransactionState> txn_;
  UntypedBtreeMut tree_;
  std::shared_ptr<GuardCount> ranges_;  // live ranges over this table
  std::atomic<bool> open_{true};
};

class WriteTransactionState : public std::enable_shared_from_this<WriteTransactionState> {
 public:
  using FreedTree = BtreeMut<FreedTableKey, FreedPageList>;

  // Builds the state of a transaction that has just taken the writer slot with `id`.
  static std::shared_ptr<WriteTransactionState> begin(TransactionId id, std::shared_ptr<TransactionTracker> tracker,
                                                      std::shared_ptr<TransactionalMemory> mem);
  WriteTransactionState(const WriteTransactionState&) = delete;
  WriteTransactionState& operator=(const WriteTransactionState&) = delete;

  TransactionId transaction_id() const { return transaction_id_; }
  TransactionTracker& tracker() const { return *tracker_; }
  TransactionalMemory& mem() const { return *mem_; }
  const std::shared_ptr<TransactionGuard>& guard() const { return guard_; }
  bool completed() const { return completed_.load(std::memory_order_acquire); }
  bool dirty() const { return dirty_.load(std::memory_order_acquire); }
  Durability durability() const { return durability_; }
  void set_quick_repair(bool on) { quick_repair_ = on; }

  // ---- user tables ----
  std::expected<std::unique_ptr<WriteTableCore>, TableError> open_table(std::string_view name, const TableTypes& types,
                                                                        SourceLocation location);
  // A table's release: stages its root unless the transaction closed it already.
  void close_table(WriteTableCore& table);
  // Called by tables when a change failed part-way; the first failure is what commit reports.
  void record_failure(const StorageError& error);
  // After a change failed part-way a tree's root may name released pages: every later table
  // operation answers with the failure instead of reading them, and only abort remains.
  std::optional<StorageError> failure() const;

  // ---- system tables (the caller holds the system namespace's lock) ----
  StorageResult<SystemTable> open_system_table(SystemNamespace& ns, std::string_view name, const TableTypes& types);

  // ---- savepoints and the open-time checks ----
  StorageResult<std::optional<SavepointId>> next_persistent_savepoint_id();
  StorageResult<std::vector<SavepointId>> list_persistent_savepoints();
  StorageResult<std::optional<Savepoint>> get_persistent_savepoint(SavepointId id);
  StorageResult<void> version_asserts();

  // ---- the end of the transaction ----
  std::expected<void, CommitError> commit();
  StorageResult<void> commit_inner();
  std::expected<void, StorageError> abort();
  StorageResult<void> abort_inner();
  // The release of an uncommitted transaction.
  void drop() noexcept;

  // ---- freed-page lists ----
  StorageResult<void> store_freed_pages(TableTreeMut& system_tree, const std::shared_ptr<FreedPagesList>& system_freed,
                                        std::uint64_t& freed_tree_counter, std::uint64_t& system_list_counter,
                                        bool include);
  StorageResult<void> process_freed_pages(TransactionId bound);

  // For tests and diagnostics.
  util::Locked<TableNamespace>& tables() { return tables_; }
  util::Locked<SystemNamespace>& system_tables() { return system_tables_; }
  util::Locked<FreedTree>& freed_tree() { return freed_tree_; }

 private:
  WriteTransactionState(TransactionId id, std::shared_ptr<TransactionTracker> tracker,
                        std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionGuard> guard,
                        std::shared_ptr<TreeTransactionState> tree_state, TableNamespace tables,
                        SystemNamespace system_tables, FreedTree freed_tree,
                        std::shared_ptr<FreedPagesList> post_commit_frees);

  void set_dirty(TableNamespace& ns);
  // Closes every table still open, staging its root (under the `tables` lock).
  void close_open_tables(TableNamespace& ns);
  StorageResult<void> durable_commit(const std::optional<BtreeHeader>& data_root, bool eventual);
  StorageResult<void> delete_allocator_state(SystemNamespace& ns);
  // Writes `pages` into a page-list system table under this transaction's id, 400 per entry.
  StorageResult<void> write_page_list(SystemTable& table, const std::vector<PageNumber>& pages);
  StorageResult<void> free_extracted_pages(SystemNamespace& ns, std::string_view name, TransactionId bound);
  StorageResult<void> delete_persistent_savepoint(SavepointId id);
  // Hands every page allocated since the last commit back to the allocators.
  void rollback_uncommitted_pages();

  const TransactionId transaction_id_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionGuard> guard_;
  std::shared_ptr<TreeTransactionState> tree_state_;
  util::Locked<TableNamespace> tables_;
  util::Locked<SystemNamespace> system_tables_;
  util::Locked<FreedTree> freed_tree_;
  std::shared_ptr<FreedPagesList> post_commit_frees_;
  std::shared_ptr<FreedPagesList> legacy_freed_pages_;
  util::Locked<std::vector<std::pair<SavepointId, TransactionId>>> deleted_persistent_savepoints_;
  util::Locked<std::set<SavepointId>> created_persistent_savepoints_;
  mutable util::Locked<std::optional<StorageError>> first_failure_;
  std::atomic<bool> dirty_{false};
  const Durability durability_ = Durability::Immediate;
  std::atomic<bool> completed_{false};
  bool two_phase_commit_ = false;
  bool quick_repair_ = false;
};

}  // namespace pelm::detail
