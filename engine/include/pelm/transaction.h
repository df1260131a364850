// Transactions of one open database (pelm/database.h).
//
// WriteTransaction: the one writer. Database::begin_write waits until the previous write
// transaction and every table handle made from it are gone. Its changes become the database's
// new state only through commit(); abort(), or destroying the transaction uncommitted, leaves no
// trace: every page it wrote goes back to the allocator. A commit is durable when it returns.
//
// ReadTransaction: a snapshot of the last commit at its start. It never waits for the writer and
// never sees the writer's changes; its snapshot (and every page of it) stays as it was until the
// transaction and every table opened from it are destroyed.
//
// Both are move-only handles, used by one thread at a time; different transactions may run on
// different threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <string_view>

#include "pelm/error.h"
#include "pelm/table.h"

namespace pelm {

// None 0 and Eventual 1 belong to the engine's design; every write transaction of this system
// runs with Immediate, and no operation changes it.
enum class Durability : std::uint8_t { None = 0, Eventual = 1, Immediate = 2 };

namespace detail {
class WriteTransactionState;
class ReadTransactionState;
}  // namespace detail

class WriteTransaction {
 public:
  explicit WriteTransaction(std::shared_ptr<detail::WriteTransactionState> state);
  WriteTransaction(WriteTransaction&&) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) noexcept;
  // Rolls back unless the transaction was committed or aborted.
  ~WriteTransaction();

  // The transaction's id: ids only grow while a database is open, aborted transactions included.
  std::uint64_t id() const;

  // Opens the named table, creating it (empty) on first use. Errors: TableAlreadyOpen while a
  // handle of the same name is alive in this transaction (naming where that one was opened);
  // TableTypeMismatch, TypeDefinitionChanged or TableIsMultimap when the stored table has other
  // types; Storage. A failed open changes nothing.
  template <StoredKey K, StoredValue V>
  std::expected<Table<K, V>, TableError> open_table(std::string_view name,
                                                    std::source_location caller = std::source_location::current()) {
    auto raw = open_raw(name, detail::TableTypes::of<K, V>(), caller);
    if (!raw) return std::unexpected(std::move(raw.error()));
    return Table<K, V>(std::move(*raw));
  }
  template <StoredKey K, StoredValue V>
  std::expected<Table<K, V>, TableError> open_table(TableDefinition<K, V> definition,
                                                    std::source_location caller = std::source_location::current()) {
    return open_table<K, V>(definition.name, caller);
  }

  // Makes every change durable and ends the transaction (tables still open are closed first,
  // their changes included). A refused or failed commit returns an error and leaves the last
  // commit as the database's state. Calling it on an ended transaction is fatal.
  std::expected<void, CommitError> commit();
  // Rolls every change back and ends the transaction. After a failed commit of the page store it
  // hands nothing back and answers StorageError::PreviousIo; the database then needs reopening.
  std::expected<void, StorageError> abort();

 private:
  friend struct detail::Access;
  std::expected<detail::RawWriteTable, TableError> open_raw(std::string_view name, const detail::TableTypes& types,
                                                            std::source_location caller);
  void end() noexcept;

  std::shared_ptr<detail::WriteTransactionState> state_;
};

class ReadTransaction {
 public:
  explicit ReadTransaction(std::shared_ptr<detail::ReadTransactionState> state);
  ReadTransaction(ReadTransaction&&) noexcept;
  ReadTransaction& operator=(ReadTransaction&&) noexcept;
  ~ReadTransaction();

  // The id of the commit this transaction reads.
  std::uint64_t snapshot_id() const;

  // Errors: TableDoesNotExist when the snapshot holds no table of that name; the type errors of
  // WriteTransaction::open_table; Storage.
  template <StoredKey K, StoredValue V>
  std::expected<ReadOnlyTable<K, V>, TableError> open_table(std::string_view name) const {
    auto raw = open_raw(name, detail::TableTypes::of<K, V>());
    if (!raw) return std::unexpected(std::move(raw.error()));
    return ReadOnlyTable<K, V>(std::move(*raw));
  }
  template <StoredKey K, StoredValue V>
  std::expected<ReadOnlyTable<K, V>, TableError> open_table(TableDefinition<K, V> definition) const {
    return open_table<K, V>(definition.name);
  }

 private:
  friend struct detail::Access;
  std::expected<detail::RawReadTable, TableError> open_raw(std::string_view name,
                                                           const detail::TableTypes& types) const;

  std::shared_ptr<detail::ReadTransactionState> state_;
};

}  // namespace pelm
