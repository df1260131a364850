// The open's and the close's use of the saved allocator state ("allocator_state").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "pelm/error.h"
#include "tree_store/btree.h"

namespace pelm {

class TransactionalMemory;

namespace detail {

class WriteTransactionState;
struct SystemNamespace;

// The table saved by the last commit, when that commit was the quick-repair commit of a close:
// none unless the last commit was two-phase, none without the table, none when it belongs to an
// earlier commit. A table that cannot be opened is Corrupted ("Unexpected TableError: ...").
StorageResult<std::optional<UntypedBtree>> get_allocator_state_table(const std::shared_ptr<TransactionalMemory>& mem);

// Replaces the page store's allocators with the saved images and clears its recovery flags.
StorageResult<void> load_allocator_state_table(TransactionalMemory& mem, const UntypedBtree& table);

// The allocator-state save of a quick-repair commit, with the system namespace locked, after the
// old table was deleted. The page-list counters carry over between passes.
StorageResult<void> save_allocator_state(WriteTransactionState& txn, SystemNamespace& ns,
                                         std::uint64_t& freed_tree_counter, std::uint64_t& system_list_counter);

}  // namespace detail
}  // namespace pelm
