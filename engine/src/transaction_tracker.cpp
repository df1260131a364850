/*
 * Keeps the registry state of one open database in a single mutex-guarded State. That state holds
 * one writer slot with a condition variable, the last id handed out, a sorted count of
 * registrations per snapshot, pending non-durable commits and the savepoint map. Readers,
 * non-durable commit pins and persistent savepoints all count through add_registration and release
 * through remove_registration. A snapshot therefore stays counted until every holder lets go.
 * TransactionGuard ties the writer slot or one read registration to shared ownership, and its
 * destructor gives it back.
 */
#include "transaction_tracker.h"

#include "util/assert.h"

namespace pelm {

TransactionTracker::TransactionTracker(TransactionId transaction_counter) {
  state_.transaction_counter = transaction_counter;
}

// The map's operator[] creates a missing entry at 0, so the first registration of an id leaves a
// count of 1 and each later one adds one.
void TransactionTracker::add_registration(State& state, TransactionId id) { ++state.live_read_transactions[id]; }

void TransactionTracker::remove_registration(State& state, TransactionId id) {
  auto it = state.live_read_transactions.find(id);
  PELM_ASSERT(it != state.live_read_transactions.end(), "releasing snapshot {} that has no registration", id.raw());
  // Entries are erased as soon as their count reaches 0, so every key left in the map has at least
  // one registration and begin() always names a registered snapshot.
  if (--it->second == 0) state.live_read_transactions.erase(it);
}

TransactionId TransactionTracker::start_write_transaction() {
  std::unique_lock lock(state_mutex_);
  // The predicate is checked again under the lock after every wakeup, so a spurious wakeup or
  // another writer that took the slot first sends this thread back to waiting.
  writer_released_.wait(lock, [&] { return !state_.live_write_transaction.has_value(); });
  state_.transaction_counter = state_.transaction_counter.next();
  state_.live_write_transaction = state_.transaction_counter;
  return state_.transaction_counter;
}

void TransactionTracker::end_write_transaction(TransactionId id) {
  {
    std::lock_guard lock(state_mutex_);
    PELM_ASSERT(state_.live_write_transaction == id, "releasing write transaction {} that is not the live writer",
                id.raw());
    state_.live_write_transaction.reset();
  }
  // One notify is enough because only one writer can take the slot. Notifying after the lock is
  // dropped lets the woken writer take the mutex at once.
  writer_released_.notify_one();
}

StorageResult<TransactionId> TransactionTracker::register_read_transaction(
    detail::FunctionRef<StorageResult<TransactionId>()> read_last_commit) {
  std::lock_guard lock(state_mutex_);
  // The callback runs while the tracker lock is held, so no release can slip in between reading
  // the last commit and counting it. An error from it is returned with nothing registered.
  auto id = read_last_commit();
  if (!id) return id;
  add_registration(state_, *id);
  return id;
}

void TransactionTracker::register_read_transaction(TransactionId id) {
  std::lock_guard lock(state_mutex_);
  add_registration(state_, id);
}

void TransactionTracker::deallocate_read_transaction(TransactionId id) {
  std::lock_guard lock(state_mutex_);
  remove_registration(state_, id);
}

std::optional<TransactionId> TransactionTracker::oldest_live_read_transaction() const {
  std::lock_guard lock(state_mutex_);
  if (state_.live_read_transactions.empty()) return std::nullopt;
  // The map is sorted by TransactionId, so begin() gives the smallest registered id.
  return state_.live_read_transactions.begin()->first;
}

std::optional<TransactionId> TransactionTracker::oldest_savepoint_transaction() const {
  std::lock_guard lock(state_mutex_);
  if (state_.valid_savepoints.empty()) return std::nullopt;
  // The map is keyed by SavepointId, so this is the snapshot of the smallest savepoint id, not
  // necessarily the smallest transaction id.
  return state_.valid_savepoints.begin()->second;
}

std::uint64_t TransactionTracker::registrations(TransactionId id) const {
  std::lock_guard lock(state_mutex_);
  auto it = state_.live_read_transactions.find(id);
  return it == state_.live_read_transactions.end() ? 0 : it->second;
}

std::optional<TransactionId> TransactionTracker::live_write_transaction() const {
  std::lock_guard lock(state_mutex_);
  return state_.live_write_transaction;
}

void TransactionTracker::register_non_durable_commit(TransactionId id) {
  std::lock_guard lock(state_mutex_);
  // A commit without a parent pins nothing but is still queued. The clear below skips it the same
  // way, so pins and releases stay paired.
  if (auto parent = id.parent()) add_registration(state_, *parent);
  state_.pending_non_durable_commits.push_back(id);
}

void TransactionTracker::clear_pending_non_durable_commits() {
  std::lock_guard lock(state_mutex_);
  // std::exchange empties the list before the loop, so each queued commit releases its parent pin
  // once even if clear runs again.
  for (const TransactionId id : std::exchange(state_.pending_non_durable_commits, {})) {
    if (auto parent = id.parent()) remove_registration(state_, *parent);
  }
}

bool TransactionTracker::any_savepoint_exists() const {
  std::lock_guard lock(state_mutex_);
  return !state_.valid_savepoints.empty();
}

void TransactionTracker::restore_savepoint_counter_state(std::uint64_t value) {
  std::lock_guard lock(state_mutex_);
  PELM_ASSERT(state_.valid_savepoints.empty(), "restoring the savepoint counter while savepoints exist");
  state_.savepoint_counter = value;
}

std::uint64_t TransactionTracker::savepoint_counter() const {
  std::lock_guard lock(state_mutex_);
  return state_.savepoint_counter;
}

void TransactionTracker::register_persistent_savepoint(SavepointId savepoint, TransactionId id) {
  std::lock_guard lock(state_mutex_);
  // The savepoint holds an ordinary registration on its snapshot, which deallocate_savepoint later
  // drops through deallocate_read_transaction.
  add_registration(state_, id);
  state_.valid_savepoints.emplace(savepoint, id);
}

void TransactionTracker::deallocate_savepoint(SavepointId savepoint, TransactionId id) {
  {
    std::lock_guard lock(state_mutex_);
    // The lock is released before the call below, because that call locks the same non-recursive
    // mutex again.
    state_.valid_savepoints.erase(savepoint);
  }
  deallocate_read_transaction(id);
}

// ---- TransactionGuard ----

std::shared_ptr<TransactionGuard> TransactionGuard::writer(TransactionId id,
                                                           std::shared_ptr<TransactionTracker> tracker) {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(id, std::move(tracker), true));
}

std::shared_ptr<TransactionGuard> TransactionGuard::reader(TransactionId id,
                                                           std::shared_ptr<TransactionTracker> tracker) {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(id, std::move(tracker), false));
}

std::shared_ptr<TransactionGuard> TransactionGuard::fake() {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(std::nullopt, nullptr, false));
}

TransactionGuard::~TransactionGuard() {
  // A fake guard has neither an id nor a tracker, so dropping it does nothing.
  if (!transaction_id_ || !tracker_) return;
  if (is_write_) {
    tracker_->end_write_transaction(*transaction_id_);
  } else {
    tracker_->deallocate_read_transaction(*transaction_id_);
  }
}

}  // namespace pelm
