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
  // Releases the database; the file is closed cleanly once the last transaction and table made
  // from it are gone.
  ~Database();

  // The only error is TransactionError::Storage(StorageError::PreviousIo): after a failed file
  // operation or a failed commit the database must be closed and opened again.
  std::expected<WriteTransaction, TransactionError> begin_write() const;
  std::expected<ReadTransaction, TransactionError> begin_read() const;

 private:
  friend struct Builder;
  friend struct detail::Access;
  Database(std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionTracker> tracker);

  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
};

}  // namespace pelm
