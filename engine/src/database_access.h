// The engine's reach into its own public handles, for the open sequence and for tests.
#pragma once

#include <memory>

#include "page_store/transactional_memory.h"
#include "pelm/database.h"
#include "read_transaction.h"
#include "transaction_tracker.h"
#include "write_transaction.h"

namespace pelm::detail {

struct Access {
  static const std::shared_ptr<TransactionalMemory>& mem(const Database& db) { return db.mem_; }
  static const std::shared_ptr<TransactionTracker>& tracker(const Database& db) { return db.tracker_; }
  static WriteTransactionState& state(WriteTransaction& txn) { return *txn.state_; }
  static ReadTransactionState& state(ReadTransaction& txn) { return *txn.state_; }
  template <StoredKey K, StoredValue V>
  static WriteTableCore& core(Table<K, V>& table) {
    return *table.raw_.core_;
  }
};

}  // namespace pelm::detail
