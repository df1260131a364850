// Database: one open database file.
//
//   auto db = pelm::Database::create(path);                      // std::expected<Database, DatabaseError>
//   auto txn = db->begin_write();                                // waits for the previous writer
//   auto docs = txn->open_table<std::string_view, std::string_view>("docs");
//   docs->insert("id", "text");
//   txn->commit();                                               // durable when it returns
//
//   auto snapshot = db->begin_read();                            // never waits
//   auto docs = snapshot->open_table<std::string_view, std::string_view>("docs");
//   auto text = docs->get("id");                                 // std::optional<std::string>
//
// The file is held under an exclusive lock from create() until the Database and every
// transaction and table made from it are gone: a second open anywhere, this process included,
// fails with DatabaseAlreadyOpen. While it is open the file is marked in use on disk; the clean
// close clears the mark.
//
// Thread safety: begin_write and begin_read may be called from any number of threads at once.
// The engine starts no threads; every call runs on its caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "pelm/error.h"
#include "pelm/table.h"
#include "pelm/transaction.h"

namespace pelm {

class Database;
class StorageBackend;
class TransactionalMemory;
class TransactionTracker;

// What the repair callback is told while an open repairs a file that was not closed cleanly:
// the fraction done (0.0 before the repair starts, 0.3 when the last commit is abandoned for the
// one before it, 0.6 once the commit to keep is settled, 0.9 before the engine's own tables are
// walked). Calling abort() ends the open with DatabaseError::RepairAborted.
class RepairProgress {
 public:
  explicit RepairProgress(double progress) : progress_(progress) {}
  double progress() const noexcept { return progress_; }
  void abort() noexcept { aborted_ = true; }
  bool aborted() const noexcept { return aborted_; }

 private:
  double progress_;
  bool aborted_ = false;
};

// The options of an open; the system uses the defaults.
struct Builder {
  static constexpr std::uint32_t DEFAULT_PAGE_SIZE = 4096;
  static constexpr std::size_t DEFAULT_READ_CACHE_SIZE = 1073741824 / 10 * 9;
  static constexpr std::size_t DEFAULT_WRITE_BUFFER_SIZE = 1073741824 / 10;

  std::uint32_t page_size = DEFAULT_PAGE_SIZE;
  // Unset: 4 GiB, capped at page_size << 20.
  std::optional<std::uint64_t> region_size;
  std::size_t read_cache_size = DEFAULT_READ_CACHE_SIZE;
  std::size_t write_buffer_size = DEFAULT_WRITE_BUFFER_SIZE;
  // New files get format version 3 instead of 2.
  bool create_format3 = false;
  // Called at fixed points of a repair; the default does nothing.
  std::function<void(RepairProgress&)> repair_callback;

  // Opens (creating when missing) and locks the file at `path`.
  std::expected<Database, DatabaseError> create(const std::filesystem::path& path) const;
  // Opens a database over a storage backend the caller made (an in-memory disk in tests).
  std::expected<Database, DatabaseError> create_with_backend(std::unique_ptr<StorageBackend> backend) const;
};

class Database {
 public:
  // Builder{}.create(path).
  static std::expected<Database, DatabaseError> create(const std::filesystem::path& path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  // Releases the database. Unless the last commit already saved it, the allocator state is first
  // saved by one more (two-phase) commit, so that a crash before the file is closed reopens
  // without a repair; this waits for a live write transaction like any writer. The file is then
  // closed cleanly once the last transaction and table made from it are gone.
  ~Database();

  // The only error is TransactionError::Storage(StorageError::PreviousIo): after a failed file
  // operation or a failed commit the database must be closed and opened again.
  std::expected<WriteTransaction, TransactionError> begin_write() const;
  std::expected<ReadTransaction, TransactionError> begin_read() const;

  // Sets the function told when the database stops: the first failed file operation (a read,
  // write, resize, sync or length of the file) calls it once, with that operation's error, on
  // the thread of the call that met it and before that call returns its error. From then on
  // every operation that needs the file answers StorageError::PreviousIo, which does not call
  // it again, until the database is opened again. Exactly one call, even when several threads
  // fail at once.
  //
  // It may run while the engine holds its own locks, and during the close: it must be short
  // and must not use this database (nor any handle made from it). What it throws is dropped.
  // A later call replaces it and an empty function removes it; a database that has stopped
  // already does not call it, and a failure during the open is only the open's error. Safe from
  // any thread.
  void on_io_failure(std::function<void(const IoError&)> callback) const;

 private:
  friend struct Builder;
  friend struct detail::Access;
  Database(std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionTracker> tracker);
  // The close's quick-repair commit, when the last commit did not save the allocator state.
  void save_allocator_state_at_close() noexcept;

  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
  bool open_ = false;  // set once the open has finished: only then does the close commit
};

// Gives the physical memory of the page buffers the engine keeps free for reuse (those of closed
// databases and evicted cache entries, up to 1 GiB) back to the system; they fault in again when
// reused. For a process that has just passed a peak, such as a large load. Safe from any thread;
// returns the bytes given back.
std::size_t release_free_page_memory() noexcept;

}  // namespace pelm
