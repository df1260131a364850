// Database: create, the clean open, begin_write / begin_read and the release.
#include "pelm/database.h"

#include "database_access.h"
#include "page_store/file_backend.h"
#include "savepoint.h"
#include "util/assert.h"

namespace pelm {

namespace {

// Restoring an allocator state saved by the last commit, and the repair of a file that was not
// closed cleanly, belong to the recovery path; until it exists such a file is refused unchanged.
StorageError repair_needed() {
  return StorageError::corrupted("The database was not closed cleanly and needs a repair, which this build cannot do");
}

// A version-3 file keeps no allocator pages: only a file without any commit can start from fresh
// allocators.
bool needs_saved_allocator_state(const TransactionalMemory& mem) {
  if (mem.needs_recovery()) return true;
  if (mem.file_format_version() != kFileFormatVersion3) return false;
  const TransactionHeader slot = mem.header().primary_slot();
  return slot.transaction_id != TransactionId(0) || slot.data_root || slot.system_root || slot.freed_root;
}

// The open's own write transaction: restores the savepoint bookkeeping and checks that the file
// holds no page records of the other format version; then it is aborted.
StorageResult<void> restore_transaction_state(const Database& db, TransactionTracker& tracker) {
  auto txn = db.begin_write();
  if (!txn) return std::unexpected(std::move(txn.error()).into_storage_error());
  auto& state = detail::Access::state(*txn);
  auto next = state.next_persistent_savepoint_id();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) tracker.restore_savepoint_counter_state((*next)->value);
  auto savepoints = state.list_persistent_savepoints();
  if (!savepoints) return std::unexpected(std::move(savepoints.error()));
  for (const SavepointId id : *savepoints) {
    auto savepoint = state.get_persistent_savepoint(id);
    if (!savepoint) return std::unexpected(std::move(savepoint.error()));
    PELM_ASSERT(savepoint->has_value(), "listed savepoint {} not found", id.value);
    tracker.register_persistent_savepoint(id, (*savepoint)->transaction_id);
  }
  if (auto checked = state.version_asserts(); !checked) return checked;
  return txn->abort();
}

}  // namespace

std::expected<Database, DatabaseError> Builder::create(const std::filesystem::path& path) const {
  auto backend = FileBackend::open(path);
  if (!backend) return std::unexpected(std::move(backend.error()));
  return create_with_backend(std::move(*backend));
}

std::expected<Database, DatabaseError> Builder::create_with_backend(std::unique_ptr<StorageBackend> backend) const {
  PageStoreOptions options;
  options.page_size = page_size;
  options.region_size = region_size;
  options.read_cache_bytes = read_cache_size;
  options.write_buffer_bytes = write_buffer_size;
  options.create_format3 = create_format3;
  auto mem = TransactionalMemory::open(std::move(backend), options);
  if (!mem) return std::unexpected(std::move(mem.error()));
  if (needs_saved_allocator_state(**mem)) return std::unexpected(DatabaseError(repair_needed()));

  if (auto writable = (*mem)->begin_writable(); !writable) return std::unexpected(DatabaseError(writable.error()));
  auto last = (*mem)->get_last_committed_transaction_id();
  if (!last) return std::unexpected(DatabaseError(last.error()));
  auto tracker = std::make_shared<TransactionTracker>(last->next());
  Database db(std::move(*mem), tracker);
  if (auto restored = restore_transaction_state(db, *tracker); !restored) {
    return std::unexpected(DatabaseError(restored.error()));
  }
  return db;
}

// ---- Database ----

Database::Database(std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionTracker> tracker)
    : mem_(std::move(mem)), tracker_(std::move(tracker)) {}

Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

std::expected<Database, DatabaseError> Database::create(const std::filesystem::path& path) {
  return Builder{}.create(path);
}

std::expected<WriteTransaction, TransactionError> Database::begin_write() const {
  // Checked before the tracker is touched: a database that has seen a failed file operation, or
  // a commit that left its allocators unlike the file, refuses writers at once.
  if (mem_->storage_failure() || mem_->needs_recovery()) {
    return std::unexpected(TransactionError(StorageError::previous_io()));
  }
  const TransactionId id = tracker_->start_write_transaction();
  return WriteTransaction(detail::WriteTransactionState::begin(id, tracker_, mem_));
}

std::expected<ReadTransaction, TransactionError> Database::begin_read() const {
  std::optional<BtreeHeader> data_root;
  auto id = tracker_->register_read_transaction([&]() -> StorageResult<TransactionId> {
    // One read of the header: the id and the root belong to the same commit.
    const TransactionHeader slot = mem_->header().primary_slot();
    data_root = slot.data_root;
    return slot.transaction_id;
  });
  if (!id) return std::unexpected(TransactionError(std::move(id.error())));
  auto guard = TransactionGuard::reader(*id, tracker_);
  auto catalog = TableTree::create(data_root, PageHint::Clean, guard, mem_);
  if (!catalog) return std::unexpected(TransactionError(std::move(catalog.error())));
  return ReadTransaction(std::make_shared<detail::ReadTransactionState>(*id, mem_, std::move(guard), std::move(*catalog)));
}

}  // namespace pelm
