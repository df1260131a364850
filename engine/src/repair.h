// The repair of a file that was not closed cleanly and left no valid saved allocator state.
//
// It settles which commit slot to trust by the checksums of the trees under it (falling back to
// the other slot when the last commit was not two-phase), then rebuilds the allocators by
// marking every page that the trusted slot can still reach: the user and system catalogs and
// every table they list, the freed tree and every page it lists, and the page lists of version-3
// files. Nothing is written: the open writes the allocator pages and commits afterwards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "page_store/btree_header.h"
#include "page_store/transactional_memory.h"
#include "pelm/database.h"
#include "pelm/error.h"

namespace pelm::detail {

using RepairCallback = std::function<void(RepairProgress&)>;

struct RepairedRoots {
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  std::optional<BtreeHeader> freed_root;
};

// Calls the callback with `progress`; an abort ends the repair with RepairAborted.
std::expected<void, DatabaseError> report_repair_progress(const RepairCallback& callback, double progress);

// True when every tree under the live slot passes its checksums. A page the trees name that
// does not fit the file counts as a failed check; I/O errors are returned.
StorageResult<bool> verify_primary_checksums(const std::shared_ptr<TransactionalMemory>& mem);

// Marks the catalog's pages and the pages of every table it lists (multimap value trees included).
StorageResult<void> mark_tables_recursive(PageNumber catalog_root, const std::shared_ptr<TransactionalMemory>& mem);

// Marks every page listed in the named page-list table of the system catalog (absent: nothing).
StorageResult<void> mark_freed_tree_v2(const std::optional<BtreeHeader>& system_root, std::string_view table_name,
                                       const std::shared_ptr<TransactionalMemory>& mem);

// The whole repair; the page store must need recovery. Ends with every reachable page marked
// and the store accepting allocations again (nothing written).
std::expected<RepairedRoots, DatabaseError> do_repair(const std::shared_ptr<TransactionalMemory>& mem,
                                                      const RepairCallback& callback);

}  // namespace pelm::detail
