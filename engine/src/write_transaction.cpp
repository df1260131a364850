// The write transaction: its begin, user-table namespace, system tables, savepoint records, the
// open-time checks and the rollback. The commit is in commit.cpp, the freed-page lists in
// freed_lists.cpp.
#include "write_transaction.h"

#include <exception>

#include "savepoint.h"
#include "util/assert.h"
#include "util/le.h"

namespace pelm::detail {

namespace {

// Both user and system tables build their trees through this, so each tree sizes and orders
// entries by the table's fixed widths and key comparison.
TreeLayout layout_of(const TableTypes& types) {
  return TreeLayout{types.key_width, types.value_width, types.key_compare};
}

template <class T>
ByteView bytes_of(const T& encoded) {
  return ByteView(encoded);
}

}  // namespace

// ---- the engine's own tables ----

namespace system_table {
// These are the key and value types of the engine's own tables; the page-list types are shared by
// the three page-list tables that version_asserts checks.
TableTypes page_list_types() { return TableTypes::of<TransactionIdWithPagination, PageList>(); }
TableTypes allocator_state_types() { return TableTypes::of<AllocatorStateKey, ByteView>(); }
TableTypes next_savepoint_id_types() { return TableTypes::of<Unit, SavepointId>(); }
TableTypes persistent_savepoints_types() { return TableTypes::of<SavepointId, SerializedSavepoint>(); }
}  // namespace system_table

// Stages the table's current root and length in the system table tree when the table goes away; a
// null namespace_ stages nothing.
SystemTable::~SystemTable() {
  if (namespace_) namespace_->table_tree.stage_update_table_root(name_, tree_.get_root(), tree_.len());
}

// The table counts as empty when the unbounded range yields nothing. If the first item is an
// error, that error is returned rather than a "not empty" result.
StorageResult<bool> SystemTable::is_empty() const {
  auto range = tree_.range(RangeStart::unbounded(), RangeEnd::unbounded());
  if (!range) return std::unexpected(std::move(range.error()));
  auto first = range->next();
  if (!first) return true;
  if (!*first) return std::unexpected(std::move(first->error()));
  return false;
}

// The predicate accepts every pair, so end_exclusive alone bounds the extraction.
StorageResult<ExtractIf> SystemTable::extract_from_if(ByteView end_exclusive) {
  return ExtractIf::create(
      tree_, end_exclusive, [](ByteView, ByteView) { return true; }, freed_pages(), allocated_pages_,
      namespace_->table_tree.mem());
}

// ---- user tables ----

WriteTableCore::~WriteTableCore() { txn_->close_table(*this); }

// The caller holds the table namespace lock. The assertion aborts if the entry is missing or
// belongs to another table object. The root and length are staged before open_ is cleared, so the
// table tree records the table's changes.
void WriteTableCore::close_locked(TableNamespace& ns) {
  auto it = ns.open_tables.find(name_);
  PELM_ASSERT(it != ns.open_tables.end() && it->second.table == this, "closing table '{}' that is not open", name_);
  ns.open_tables.erase(it);
  ns.table_tree.stage_update_table_root(name_, tree_.get_root(), tree_.len());
  open_.store(false, std::memory_order_release);
}

// ---- begin ----

WriteTransactionState::WriteTransactionState(TransactionId id, std::shared_ptr<TransactionTracker> tracker,
                                             std::shared_ptr<TransactionalMemory> mem,
                                             std::shared_ptr<TransactionGuard> guard,
                                             std::shared_ptr<TreeTransactionState> tree_state, TableNamespace tables,
                                             SystemNamespace system_tables, FreedTree freed_tree,
                                             std::shared_ptr<FreedPagesList> post_commit_frees)
    : transaction_id_(id),
      tracker_(std::move(tracker)),
      mem_(std::move(mem)),
      guard_(std::move(guard)),
      tree_state_(std::move(tree_state)),
      tables_(std::move(tables)),
      system_tables_(std::move(system_tables)),
      freed_tree_(std::move(freed_tree)),
      post_commit_frees_(std::move(post_commit_frees)),
      legacy_freed_pages_(std::make_shared<FreedPagesList>()) {}

// All three namespaces (user tables, system tables and the freed tree) share one guard and one
// TreeTransactionState. As a result, a live guard from any tree holds back the commit, and a
// part-way failure in any tree marks the whole transaction failed.
std::shared_ptr<WriteTransactionState> WriteTransactionState::begin(TransactionId id,
                                                                    std::shared_ptr<TransactionTracker> tracker,
                                                                    std::shared_ptr<TransactionalMemory> mem) {
  auto guard = TransactionGuard::writer(id, tracker);
  auto tree_state = std::make_shared<TreeTransactionState>();
  const auto data_root = mem->get_data_root();
  const auto system_root = mem->get_system_root();
  const auto freed_root = mem->get_freed_root();

  // Version-3 files record the pages each transaction allocates (while a savepoint may need them).
  auto user_allocated = std::make_shared<AllocatedPagesTracker>(
      mem->file_format_version() == kFileFormatVersion3 ? PageTrackerPolicy::track() : PageTrackerPolicy::ignore());
  auto user_freed = std::make_shared<FreedPagesList>();
  TableNamespace tables{
      TableTreeMut(data_root, guard, mem, user_freed, user_allocated, tree_state), {}, user_allocated, user_freed};

  // System tables get their own freed list and never track allocations, whatever the file version.
  auto system_freed = std::make_shared<FreedPagesList>();
  auto system_allocated = std::make_shared<AllocatedPagesTracker>(PageTrackerPolicy::ignore());
  SystemNamespace system_tables{TableTreeMut(system_root, guard, mem, system_freed, system_allocated, tree_state),
                                system_freed, guard};

  // The same list goes to both the freed tree and the state, so both see the pages the freed tree
  // frees.
  auto post_commit_frees = std::make_shared<FreedPagesList>();
  FreedTree freed_tree(freed_root, guard, mem, post_commit_frees,
                       std::make_shared<AllocatedPagesTracker>(PageTrackerPolicy::ignore()), tree_state);

  return std::shared_ptr<WriteTransactionState>(new WriteTransactionState(
      id, std::move(tracker), std::move(mem), std::move(guard), std::move(tree_state), std::move(tables),
      std::move(system_tables), std::move(freed_tree), std::move(post_commit_frees)));
}

// ---- user tables ----

std::expected<std::unique_ptr<WriteTableCore>, TableError> WriteTransactionState::open_table(std::string_view name,
                                                                                             const TableTypes& types,
                                                                                             SourceLocation location) {
  // Once a change has failed part-way, no table opens; the first recorded error is returned
  // instead.
  if (auto failed = failure()) return std::unexpected(TableError(std::move(*failed)));
  auto ns = tables_.lock();
  // A name can be open only once per transaction, and the error reports where the first open
  // happened.
  if (auto it = ns->open_tables.find(name); it != ns->open_tables.end()) {
    return std::unexpected(TableError::TableAlreadyOpen{std::string(name), it->second.location});
  }
  auto definition = ns->table_tree.open_or_create_table(name, types);
  if (!definition) return std::unexpected(std::move(definition.error()));
  // The tree shares the namespace's freed list and allocation tracker with every other user table.
  UntypedBtreeMut tree(definition->table_root, layout_of(types), guard_, mem_, ns->freed_pages, ns->allocated_pages,
                       tree_state_);
  auto table = std::make_unique<WriteTableCore>(std::string(name), shared_from_this(), std::move(tree));
  // The map keeps a raw pointer. The table's destructor removes the entry through close_table, so
  // the entry does not outlive the table.
  ns->open_tables.emplace(std::string(name), TableNamespace::OpenTable{location, table.get()});
  // Opening a table marks the transaction dirty even if nothing is written.
  set_dirty(*ns);
  return table;
}

// When the tracker reports no savepoint, this switches the user allocation tracker to ignore; this
// function never switches it back.
void WriteTransactionState::set_dirty(TableNamespace& ns) {
  dirty_.store(true, std::memory_order_release);
  if (tracker_->any_savepoint_exists()) return;
  // With no savepoint, the pages this transaction allocates need no record.
  *ns.allocated_pages->lock() = PageTrackerPolicy::ignore();
}

// Closes only a table that is still open, so a table that abort already closed through
// close_open_tables is not closed again, since close_locked would abort on a missing entry.
void WriteTransactionState::close_table(WriteTableCore& table) {
  auto ns = tables_.lock();
  if (table.is_open()) table.close_locked(*ns);
}

// The pointers are collected first because close_locked erases entries from open_tables while the
// loop would still be iterating over it.
void WriteTransactionState::close_open_tables(TableNamespace& ns) {
  std::vector<WriteTableCore*> open;
  for (const auto& [name, entry] : ns.open_tables) open.push_back(entry.table);
  for (WriteTableCore* table : open) table->close_locked(ns);
}

// Only the first error is kept; later failures leave it unchanged.
void WriteTransactionState::record_failure(const StorageError& error) {
  auto failure = first_failure_.lock();
  if (!*failure) *failure = error;
}

// The failed flag alone decides whether there is a failure, and a recorded error only supplies the
// message. With the flag set but nothing recorded, a generic corruption error is returned.
std::optional<StorageError> WriteTransactionState::failure() const {
  if (!tree_state_->failed()) return std::nullopt;
  auto recorded = *first_failure_.lock();
  return recorded ? std::move(recorded) : StorageError::corrupted("A change of this transaction failed part-way");
}

// ---- system tables ----

StorageResult<SystemTable> WriteTransactionState::open_system_table(SystemNamespace& ns, std::string_view name,
                                                                    const TableTypes& types) {
  // A table error on a system table becomes a storage error that reports a corrupted system table.
  auto definition = ns.table_tree.open_or_create_table(name, types);
  if (!definition) {
    return std::unexpected(
        std::move(definition.error()).into_storage_error("Internal error. System table is corrupted"));
  }
  // Marks the transaction dirty but, unlike set_dirty, leaves the user allocation tracker alone.
  dirty_.store(true, std::memory_order_release);
  auto allocated = std::make_shared<AllocatedPagesTracker>(PageTrackerPolicy::ignore());
  UntypedBtreeMut tree(definition->table_root, layout_of(types), ns.guard, mem_, ns.freed_pages, allocated,
                       tree_state_);
  return SystemTable(std::string(name), ns, std::move(tree), std::move(allocated));
}

// ---- savepoint records ----

StorageResult<std::optional<SavepointId>> WriteTransactionState::next_persistent_savepoint_id() {
  // The table is destroyed before ns, so its destructor stages the root while the system namespace
  // lock is still held; the functions below rely on the same order.
  auto ns = system_tables_.lock();
  auto table = open_system_table(*ns, system_table::NEXT_SAVEPOINT_ID, system_table::next_savepoint_id_types());
  if (!table) return std::unexpected(std::move(table.error()));
  // The single entry is stored under the encoded Unit key, and its absence yields an empty
  // optional.
  auto found = table->tree().get(bytes_of(Value<Unit>::as_bytes(Unit{})));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  auto id = Value<SavepointId>::from_bytes((*found)->bytes());
  if (!id) return std::unexpected(StorageError::corrupted("The next savepoint id is malformed"));
  return *id;
}

// Ids are collected in tree order; the first range error or malformed key ends the walk with an
// error.
StorageResult<std::vector<SavepointId>> WriteTransactionState::list_persistent_savepoints() {
  auto ns = system_tables_.lock();
  auto table = open_system_table(*ns, system_table::PERSISTENT_SAVEPOINTS, system_table::persistent_savepoints_types());
  if (!table) return std::unexpected(std::move(table.error()));
  auto range = table->tree().range(RangeStart::unbounded(), RangeEnd::unbounded());
  if (!range) return std::unexpected(std::move(range.error()));
  std::vector<SavepointId> ids;
  while (auto entry = range->next()) {
    if (!*entry) return std::unexpected(std::move(entry->error()));
    auto id = Value<SavepointId>::from_bytes((*entry)->key());
    if (!id) return std::unexpected(StorageError::corrupted("A persistent savepoint id is malformed"));
    ids.push_back(*id);
  }
  return ids;
}

// A missing id yields an empty optional, which is distinct from a stored record that does not
// decode and is reported as corruption.
StorageResult<std::optional<Savepoint>> WriteTransactionState::get_persistent_savepoint(SavepointId id) {
  auto ns = system_tables_.lock();
  auto table = open_system_table(*ns, system_table::PERSISTENT_SAVEPOINTS, system_table::persistent_savepoints_types());
  if (!table) return std::unexpected(std::move(table.error()));
  auto found = table->tree().get(bytes_of(Value<SavepointId>::as_bytes(id)));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  auto savepoint = Savepoint::from_bytes((*found)->bytes(), tracker_);
  if (!savepoint) {
    return std::unexpected(StorageError::corrupted(fmt::format("Persistent savepoint {} is malformed", id.value)));
  }
  return std::optional<Savepoint>(std::move(*savepoint));
}

// A version-3 file must have an empty freed tree. Any other version must have all three page-list
// tables empty; for example, one entry in DATA_PAGES_ALLOCATED returns a corruption error naming
// that table.
StorageResult<void> WriteTransactionState::version_asserts() {
  if (mem_->file_format_version() == kFileFormatVersion3) {
    auto tree = freed_tree_.lock();
    if (tree->len() != 0) return std::unexpected(StorageError::corrupted("A version-3 file holds a freed tree"));
    return {};
  }
  auto ns = system_tables_.lock();
  for (const std::string_view name : {system_table::DATA_PAGES_ALLOCATED, system_table::DATA_PAGES_UNREACHABLE,
                                      system_table::SYSTEM_PAGES_UNREACHABLE}) {
    auto table = open_system_table(*ns, name, system_table::page_list_types());
    if (!table) return std::unexpected(std::move(table.error()));
    auto empty = table->is_empty();
    if (!empty) return std::unexpected(std::move(empty.error()));
    if (!*empty) {
      return std::unexpected(StorageError::corrupted(fmt::format("A version-2 file holds entries in {}", name)));
    }
  }
  return {};
}

StorageResult<void> WriteTransactionState::delete_persistent_savepoint(SavepointId id) {
  // Aborts the process unless durability is immediate.
  PELM_ASSERT(durability_ == Durability::Immediate, "deleting a persistent savepoint without immediate durability");
  auto ns = system_tables_.lock();
  auto table = open_system_table(*ns, system_table::PERSISTENT_SAVEPOINTS, system_table::persistent_savepoints_types());
  if (!table) return std::unexpected(std::move(table.error()));
  auto removed = table->tree().remove(bytes_of(Value<SavepointId>::as_bytes(id)));
  if (!removed) return std::unexpected(std::move(removed.error()));
  // Removing an id that is not stored is not an error. A removed record is decoded, and its id and
  // transaction id are queued.
  if (*removed) {
    auto savepoint = Savepoint::from_bytes((*removed)->bytes(), tracker_);
    if (!savepoint) {
      return std::unexpected(StorageError::corrupted(fmt::format("Persistent savepoint {} is malformed", id.value)));
    }
    deleted_persistent_savepoints_.lock()->emplace_back(savepoint->id, savepoint->transaction_id);
  }
  return {};
}

// ---- rollback ----

void WriteTransactionState::rollback_uncommitted_pages() { mem_->rollback_uncommitted_writes(); }

std::expected<void, StorageError> WriteTransactionState::abort() {
  // completed_ is set first, so a later drop() treats the transaction as finished and does not
  // abort it again.
  completed_.store(true, std::memory_order_release);
  return abort_inner();
}

// Steps run in order: close the open tables and clear the staged root updates, delete the
// savepoints this transaction created, then roll back page writes. The first deletion error is
// returned before the page rollback.
StorageResult<void> WriteTransactionState::abort_inner() {
  {
    auto ns = tables_.lock();
    close_open_tables(*ns);
    ns->table_tree.clear_root_updates_and_close();
  }
  {
    auto created = created_persistent_savepoints_.lock();
    for (const SavepointId id : *created) {
      if (auto deleted = delete_persistent_savepoint(id); !deleted) return deleted;
    }
  }
  // After a failed commit of the page store its state is unknown: nothing is handed back, and the
  // next open repairs the file.
  if (mem_->needs_recovery()) return std::unexpected(StorageError::previous_io());
  rollback_uncommitted_pages();
  return {};
}

void WriteTransactionState::drop() noexcept {
  // Skipped when the transaction is already completed or an exception is unwinding. Any error from
  // the abort is discarded, since a noexcept drop has nowhere to report it.
  if (completed() || std::uncaught_exceptions() > 0) return;
  completed_.store(true, std::memory_order_release);
  (void)abort_inner();
}

}  // namespace pelm::detail
