// ReadTransactionState: a snapshot of one commit. Its catalog view and every table opened from it
// hold the reader's guard, so the snapshot stays registered until all of them are gone.
#pragma once

#include <memory>

#include "page_store/transactional_memory.h"
#include "transaction_tracker.h"
#include "tree_store/table_tree.h"

namespace pelm::detail {

class ReadTransactionState {
 public:
  ReadTransactionState(TransactionId snapshot, std::shared_ptr<TransactionalMemory> mem,
                       std::shared_ptr<TransactionGuard> guard, TableTree catalog)
      : guard_(std::move(guard)), mem_(std::move(mem)), catalog_(std::move(catalog)), snapshot_(snapshot) {}

  TransactionId snapshot() const { return snapshot_; }
  const std::shared_ptr<TransactionalMemory>& mem() const { return mem_; }
  const std::shared_ptr<TransactionGuard>& guard() const { return guard_; }
  const TableTree& catalog() const { return catalog_; }

 private:
  std::shared_ptr<TransactionGuard> guard_;
  std::shared_ptr<TransactionalMemory> mem_;
  TableTree catalog_;
  TransactionId snapshot_;
};

}  // namespace pelm::detail
