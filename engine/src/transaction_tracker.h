// TransactionTracker: the registry of the live transactions of one open database.
//
// It admits one write transaction at a time (begin_write waits, without a time limit, until the
// previous writer's guard is released), hands out transaction ids, counts the registrations of
// each committed snapshot (readers, pins of non-durable commits, persistent savepoints) and keeps
// the savepoint bookkeeping. A commit asks it for the oldest registered snapshot before it reuses
// freed pages.
//
// TransactionGuard: the registration of one live transaction, shared by every object of the
// transaction that may outlive the call that made it (catalogs, trees, table handles, ranges).
// Releasing the last reference ends the registration: a reader's snapshot count drops by one; a
// writer frees the writer slot and wakes one waiting writer.
//
// Thread safety: every operation holds `state` only while it reads or changes the fields. The one
// other lock taken while `state` is held is the page store's state lock (begin_read asks it for
// the last committed id): tracker first, page store second, never the other way round. A thread
// that holds a write transaction (or any of its tables) must not begin another one: it would wait
// for its own release.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "page_store/transaction_id.h"
#include "pelm/error.h"
#include "pelm/function_ref.h"
#include "record_types.h"

namespace pelm {

class TransactionTracker {
 public:
  // `transaction_counter` is the last id handed out: the first writer gets the next one.
  explicit TransactionTracker(TransactionId transaction_counter);
  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  // Waits until no write transaction is live, then takes the slot and returns the new id.
  TransactionId start_write_transaction();
  // Frees the writer slot taken by `id` (fatal when `id` is not the live writer) and wakes one
  // waiting writer.
  void end_write_transaction(TransactionId id);

  // Registers a reader on the snapshot that `read_last_commit` names, under the same hold of the
  // lock (the callback reads the page store's last commit, taking the page store's state lock).
  StorageResult<TransactionId> register_read_transaction(
      detail::FunctionRef<StorageResult<TransactionId>()> read_last_commit);
  void register_read_transaction(TransactionId id);
  // Count -1 for `id`; the entry goes at 0. Releasing a registration that does not exist is fatal.
  void deallocate_read_transaction(TransactionId id);

  std::optional<TransactionId> oldest_live_read_transaction() const;
  // The snapshot kept by the savepoint with the smallest id.
  std::optional<TransactionId> oldest_savepoint_transaction() const;
  // Registrations of `id`, 0 when it has none (for tests and diagnostics).
  std::uint64_t registrations(TransactionId id) const;
  std::optional<TransactionId> live_write_transaction() const;

  // Pins the parent snapshot of a non-durable commit until the next durable commit.
  void register_non_durable_commit(TransactionId id);
  void clear_pending_non_durable_commits();

  bool any_savepoint_exists() const;
  // Fatal when savepoints are registered.
  void restore_savepoint_counter_state(std::uint64_t value);
  std::uint64_t savepoint_counter() const;
  void register_persistent_savepoint(SavepointId savepoint, TransactionId id);
  void deallocate_savepoint(SavepointId savepoint, TransactionId id);

 private:
  struct State {
    std::optional<TransactionId> live_write_transaction;
    std::vector<TransactionId> pending_non_durable_commits;
    std::uint64_t savepoint_counter = 0;
    std::map<TransactionId, std::uint64_t> live_read_transactions;
    TransactionId transaction_counter;
    std::map<SavepointId, TransactionId> valid_savepoints;
  };

  static void add_registration(State& state, TransactionId id);
  static void remove_registration(State& state, TransactionId id);

  mutable std::mutex state_mutex_;
  std::condition_variable writer_released_;
  State state_;
};

class TransactionGuard {
 public:
  static std::shared_ptr<TransactionGuard> writer(TransactionId id, std::shared_ptr<TransactionTracker> tracker);
  static std::shared_ptr<TransactionGuard> reader(TransactionId id, std::shared_ptr<TransactionTracker> tracker);
  // For trees read outside any transaction (the open sequence, repair): releasing it does nothing.
  static std::shared_ptr<TransactionGuard> fake();

  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard();

  std::optional<TransactionId> transaction_id() const { return transaction_id_; }
  bool is_write() const { return is_write_; }

 private:
  TransactionGuard(std::optional<TransactionId> id, std::shared_ptr<TransactionTracker> tracker, bool is_write)
      : transaction_id_(id), tracker_(std::move(tracker)), is_write_(is_write) {}

  std::optional<TransactionId> transaction_id_;
  std::shared_ptr<TransactionTracker> tracker_;
  bool is_write_;
};

}  // namespace pelm
