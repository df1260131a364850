// Database: create and the open sequence, begin_write / begin_read, and the close.
#include "pelm/database.h"

#include <exception>
#include <utility>

#include "allocator_state.h"
#include "database_access.h"
#include "page_store/file_backend.h"
#include "page_store/page_memory.h"
#include "repair.h"
#include "savepoint.h"
#include "util/assert.h"

namespace pelm {

namespace {

// The open's own write transaction: restores the savepoint bookkeeping and checks that the file
// holds no page records of the other format version; then it is aborted, writing nothing.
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

// The order keeps a failed open from changing the file: everything that can refuse a damaged
// file (the header, the saved allocator state or the repair's walk, the open's own transaction)
// runs before the first write. Then a repair's allocator pages and commit, and last the in-use
// flag.
std::expected<Database, DatabaseError> Builder::create_with_backend(std::unique_ptr<StorageBackend> backend) const {
  PageStoreOptions options;
  options.page_size = page_size;
  options.region_size = region_size;
  options.read_cache_bytes = read_cache_size;
  options.write_buffer_bytes = write_buffer_size;
  options.create_format3 = create_format3;
  auto opened = TransactionalMemory::open(std::move(backend), options);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::shared_ptr<TransactionalMemory> mem = std::move(*opened);
  // A half-built database releases only its lock: no close-time commit, no clean close.
  const auto fail = [&](DatabaseError error) -> std::expected<Database, DatabaseError> {
    mem->abandon();
    return std::unexpected(std::move(error));
  };

  std::optional<detail::RepairedRoots> repaired;
  if (mem->needs_recovery() || mem->file_format_version() == kFileFormatVersion3) {
    auto saved = detail::get_allocator_state_table(mem);
    if (!saved) return fail(std::move(saved.error()));
    if (*saved) {
      if (auto loaded = detail::load_allocator_state_table(*mem, **saved); !loaded) return fail(loaded.error());
    } else {
      if (!mem->needs_recovery()) mem->mark_needs_recovery();  // a version-3 file keeps no allocator pages
      if (auto r = detail::report_repair_progress(repair_callback, 0.0); !r) return fail(std::move(r.error()));
      auto roots = detail::do_repair(mem, repair_callback);
      if (!roots) return fail(std::move(roots.error()));
      repaired = std::move(*roots);
    }
  }

  auto last = mem->get_last_committed_transaction_id();
  if (!last) return fail(last.error());
  // The repair's commit below takes the next id; the transaction ids count from after it.
  const TransactionId repair_id = last->next();
  const TransactionId last_after_open = repaired ? repair_id : *last;
  auto tracker = std::make_shared<TransactionTracker>(last_after_open.next());
  Database db(mem, tracker);
  if (auto restored = restore_transaction_state(db, *tracker); !restored) return fail(restored.error());

  if (repaired) {
    if (auto ended = mem->end_repair(); !ended) return fail(ended.error());
    // Both slots end up holding the repaired roots.
    if (auto committed =
            mem->commit(repaired->data_root, repaired->system_root, repaired->freed_root, repair_id, false, true);
        !committed) {
      return fail(committed.error());
    }
  }
  if (auto writable = mem->begin_writable(); !writable) return fail(writable.error());
  db.open_ = true;
  return db;
}

// ---- Database ----

Database::Database(std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionTracker> tracker)
    : mem_(std::move(mem)), tracker_(std::move(tracker)) {}

Database::Database(Database&& other) noexcept
    : mem_(std::move(other.mem_)), tracker_(std::move(other.tracker_)), open_(std::exchange(other.open_, false)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    save_allocator_state_at_close();
    mem_ = std::move(other.mem_);
    tracker_ = std::move(other.tracker_);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

Database::~Database() { save_allocator_state_at_close(); }

void Database::save_allocator_state_at_close() noexcept {
  if (!open_ || !mem_ || std::uncaught_exceptions() > 0) return;
  open_ = false;
  // Nothing to save when the last commit already saved it (or the state cannot be read).
  auto saved = detail::get_allocator_state_table(mem_);
  if (!saved || *saved) return;
  auto txn = begin_write();
  if (!txn) return;
  detail::Access::state(*txn).set_quick_repair(true);
  (void)txn->commit();
}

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
  return ReadTransaction(
      std::make_shared<detail::ReadTransactionState>(*id, mem_, std::move(guard), std::move(*catalog)));
}

void Database::on_io_failure(std::function<void(const IoError&)> callback) const {
  mem_->set_io_failure_callback(std::move(callback));
}

std::size_t release_free_page_memory() noexcept { return page_memory::release_free_blocks() * page_memory::kPageBlock; }

}  // namespace pelm
