// The cores behind the public read-only table and range handles (the writable table's core lives
// with its transaction, write_transaction.h).
#pragma once

#include <memory>
#include <string>

#include "transaction_tracker.h"
#include "tree_store/btree.h"
#include "tree_store/btree_iters.h"
#include "tree_store/tree_transaction_state.h"

namespace pelm::detail {

class RangeCore {
 public:
  RangeCore(std::shared_ptr<TransactionGuard> guard, BtreeRangeIter iter, GuardRegistration table_registration)
      : guard_(std::move(guard)), iter_(std::move(iter)), table_registration_(std::move(table_registration)) {}

  BtreeRangeIter& iter() { return iter_; }

 private:
  std::shared_ptr<TransactionGuard> guard_;  // released last: keeps the snapshot registered
  BtreeRangeIter iter_;
  GuardRegistration table_registration_;  // counts this range in its writable table
};

class ReadTableCore {
 public:
  ReadTableCore(std::string name, UntypedBtree tree, std::shared_ptr<TransactionGuard> guard)
      : guard_(std::move(guard)), tree_(std::move(tree)), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  const UntypedBtree& tree() const { return tree_; }
  const std::shared_ptr<TransactionGuard>& guard() const { return guard_; }

 private:
  std::shared_ptr<TransactionGuard> guard_;  // released last
  UntypedBtree tree_;
  std::string name_;
};

}  // namespace pelm::detail
