/*
 * Chooses which commit slot to trust, then rebuilds the allocator state by marking every page
 * reachable from that slot. do_repair runs verify_primary_checksums first. If that fails and the
 * last commit was not two-phase, it switches to the secondary slot and verifies again. It then
 * captures the three roots and resets the allocators. Marking runs in this order: the data catalog
 * and its tables, the freed tree and the pages it lists, the system catalog and its tables, and
 * finally the two unreachable-page tables. Every marking helper stops at the first error and
 * returns it. Progress is reported at 0.6 and 0.9, plus 0.3 when falling back, and any report can
 * abort the repair.
 */
#include "repair.h"

#include "multimap_table.h"
#include "record_types.h"
#include "transaction_tracker.h"
#include "tree_store/btree.h"
#include "tree_store/btree_iters.h"
#include "tree_store/checksums.h"
#include "tree_store/table_tree.h"
#include "util/assert.h"
#include "write_transaction.h"

namespace pelm::detail {

namespace {

// The freed tree's keys are always the 16-byte TransactionIdWithPagination encoding.
constexpr std::size_t kFreedKeyWidth = 16;

StorageError corrupted(std::string message) { return StorageError::corrupted(std::move(message)); }

bool is_corruption(const StorageError& error) { return error.is<StorageError::Corrupted>(); }

// A catalog checked as a TableTreeMut that no transaction owns: nothing is allocated or freed.
StorageResult<bool> verify_catalog(const std::optional<BtreeHeader>& root,
                                   const std::shared_ptr<TransactionalMemory>& mem) {
  // Checking must stay read-only. The fresh freed list and the assert below catch any page
  // released during verification.
  auto freed = std::make_shared<FreedPagesList>();
  TableTreeMut catalog(root, TransactionGuard::fake(), mem, freed,
                       std::make_shared<AllocatedPagesTracker>(PageTrackerPolicy::ignore()));
  auto ok = catalog.verify_checksums();
  PELM_ASSERT(freed->lock()->empty(), "checking checksums freed pages");
  return ok;
}

// Marks every page of one tree's own structure. key_width tells the iterator how wide the keys
// are, and nullopt means variable width, as in a catalog.
StorageResult<void> mark_all_pages(PageNumber root, Width key_width, const std::shared_ptr<TransactionalMemory>& mem) {
  auto iter = AllPageNumbersBtreeIter::create(root, key_width, mem);
  if (!iter) return std::unexpected(std::move(iter.error()));
  // The first error stops the walk, and pages marked before it stay marked.
  while (auto page = iter->next()) {
    if (!*page) return std::unexpected(std::move(page->error()));
    if (auto marked = mem->mark_reachable_page(**page); !marked) return marked;
  }
  return {};
}

// Marks every page number a page-list value names.
StorageResult<void> mark_listed(ByteView value, std::string_view tree, TransactionalMemory& mem) {
  // Parsing through the checked from_bytes ensures get below never reads past the value.
  auto list = Value<PageList>::from_bytes(value);
  if (!list) return std::unexpected(corrupted(fmt::format("A page-list entry of the {} is malformed", tree)));
  for (std::size_t i = 0; i < list->len(); ++i) {
    if (auto marked = mem.mark_reachable_page(list->get(i)); !marked) return marked;
  }
  return {};
}

// Marks the pages named by each value in the tree, but not the tree's own pages.
StorageResult<void> mark_list_entries(const UntypedBtree& tree, std::string_view name, TransactionalMemory& mem) {
  auto range = tree.range();
  if (!range) return std::unexpected(std::move(range.error()));
  while (auto entry = range->next()) {
    if (!*entry) return std::unexpected(std::move(entry->error()));
    if (auto marked = mark_listed((*entry)->value(), name, mem); !marked) return marked;
  }
  return {};
}

}  // namespace

std::expected<void, DatabaseError> report_repair_progress(const RepairCallback& callback, double progress) {
  RepairProgress report(progress);
  // An empty callback is skipped. The abort flag is read after the call, so the callback's
  // decision ends the repair.
  if (callback) callback(report);
  if (report.aborted()) return std::unexpected(DatabaseError::RepairAborted{});
  return {};
}

StorageResult<bool> verify_primary_checksums(const std::shared_ptr<TransactionalMemory>& mem) {
  const auto check = [&]() -> StorageResult<bool> {
    // The data catalog is checked before the system catalog. The first one that fails or errors
    // ends the check.
    for (const auto& root : {mem->get_data_root(), mem->get_system_root()}) {
      auto ok = verify_catalog(root, mem);
      if (!ok || !*ok) return ok;
    }
    // The freed tree is checked as a raw tree with 16-byte keys and variable-width values. A
    // missing freed tree passes.
    if (const auto freed = mem->get_freed_root()) {
      return RawBtree(freed, kFreedKeyWidth, std::nullopt, mem).verify_checksum();
    }
    return true;
  }();
  // A root or child that lies outside the file (a lost growth, a torn commit) or a page that
  // does not parse is a slot that cannot be trusted, not a reason to give up on the file.
  if (!check && is_corruption(check.error())) return false;
  return check;
}

StorageResult<void> mark_tables_recursive(PageNumber catalog_root, const std::shared_ptr<TransactionalMemory>& mem) {
  // The catalog's own pages are marked before its entries are read.
  if (auto marked = mark_all_pages(catalog_root, std::nullopt, mem); !marked) return marked;
  // Only the root page is known here, so the other header fields are zeroed.
  auto catalog = UntypedBtree::create(BtreeHeader{catalog_root, {}, 0}, catalog_layout(), PageHint::None,
                                      TransactionGuard::fake(), mem);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  auto range = catalog->range();
  if (!range) return std::unexpected(std::move(range.error()));
  const PageVisitor mark = [&](const PagePath& path) { return mem->mark_reachable_page(path.page_number()); };
  while (auto entry = range->next()) {
    if (!*entry) return std::unexpected(std::move(entry->error()));
    const ByteView key = (*entry)->key();
    // A catalog key is the table name's bytes, used here for error messages.
    const std::string_view name(reinterpret_cast<const char*>(key.data()), key.size());
    auto definition = InternalTableDefinition::from_bytes((*entry)->value());
    if (!definition) return std::unexpected(malformed_definition(name));
    // A table with no root is empty and owns no pages.
    if (!definition->table_root) continue;
    const PageNumber root = definition->table_root->root;
    // Plain tables are walked with their fixed key width. Multimaps also need the value width so
    // that their value trees are reached.
    auto visited =
        definition->table_kind == TableKind::Plain
            ? checksums::visit_pages_helper(*mem, PagePath(root), definition->fixed_key_width, mark)
            : multimap_table::visit_pages(*mem, root, definition->fixed_key_width, definition->fixed_value_width, mark);
    if (!visited) return visited;
  }
  return {};
}

StorageResult<void> mark_freed_tree_v2(const std::optional<BtreeHeader>& system_root, std::string_view table_name,
                                       const std::shared_ptr<TransactionalMemory>& mem) {
  const auto guard = TransactionGuard::fake();
  auto catalog = TableTree::create(system_root, PageHint::None, guard, mem);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  const auto types = system_table::page_list_types();
  auto definition = catalog->get_table(table_name, types);
  // Storage errors pass through unchanged. Any other lookup error, such as a type mismatch, is
  // reported as corruption.
  if (!definition) {
    if (const auto* storage = definition.error().get_if<TableError::Storage>()) {
      return std::unexpected(storage->error);
    }
    return std::unexpected(corrupted(fmt::format("Unable to open {}", table_name)));
  }
  // An absent or empty table has nothing to mark.
  if (!*definition || !(*definition)->table_root) return {};
  auto tree =
      UntypedBtree::create((*definition)->table_root, TreeLayout{types.key_width, types.value_width, types.key_compare},
                           PageHint::None, guard, mem);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // The table's own tree pages were already marked when do_repair walked the system catalog, so
  // only the listed pages remain.
  return mark_list_entries(*tree, table_name, *mem);
}

std::expected<RepairedRoots, DatabaseError> do_repair(const std::shared_ptr<TransactionalMemory>& mem,
                                                      const RepairCallback& callback) {
  PELM_ASSERT(mem->needs_recovery(), "a repair of a store that does not need one");
  auto verified = verify_primary_checksums(mem);
  if (!verified) return std::unexpected(DatabaseError(std::move(verified.error())));
  // With two-phase commit there is no fallback slot, so a failing primary is reported as
  // corruption.
  if (!*verified) {
    if (mem->used_two_phase_commit()) {
      return std::unexpected(DatabaseError(corrupted("Primary is corrupted despite 2-phase commit")));
    }
    if (auto r = report_repair_progress(callback, 0.3); !r) return std::unexpected(std::move(r.error()));
    // A slot that failed its own checksum holds nothing to fall back to.
    if (mem->secondary_slot_corrupted()) {
      return std::unexpected(DatabaseError(corrupted("Failed to repair database. All roots are corrupted")));
    }
    mem->switch_to_secondary_slot();
    // The second check runs against the secondary slot's roots. Failing again means neither slot
    // is usable.
    verified = verify_primary_checksums(mem);
    if (!verified) return std::unexpected(DatabaseError(std::move(verified.error())));
    if (!*verified) {
      return std::unexpected(DatabaseError(corrupted("Failed to repair database. All roots are corrupted")));
    }
  }
  if (auto r = report_repair_progress(callback, 0.6); !r) return std::unexpected(std::move(r.error()));

  // The roots are captured after the slot choice, so they belong to the trusted slot. They are
  // returned to the caller.
  RepairedRoots roots{mem->get_data_root(), mem->get_system_root(), mem->get_freed_root()};
  // The allocators are reset before any marking, so only the pages marked below end up allocated.
  mem->reset_allocators_for_repair();
  const auto fail = [](StorageError error) { return std::unexpected(DatabaseError(std::move(error))); };

  if (roots.data_root) {
    if (auto marked = mark_tables_recursive(roots.data_root->root, mem); !marked) return fail(marked.error());
  }
  if (roots.freed_root) {
    // The freed tree's own pages, then every page it still lists: pages freed by committed
    // transactions stay allocated until a later commit releases them.
    if (auto marked = mark_all_pages(roots.freed_root->root, kFreedKeyWidth, mem); !marked) {
      return fail(marked.error());
    }
    auto freed = UntypedBtree::create(roots.freed_root, TreeLayout::of<FreedTableKey, FreedPageList>(), PageHint::None,
                                      TransactionGuard::fake(), mem);
    if (!freed) return fail(freed.error());
    if (auto marked = mark_list_entries(*freed, "internal freed table", *mem); !marked) return fail(marked.error());
  }
  if (auto r = report_repair_progress(callback, 0.9); !r) return std::unexpected(std::move(r.error()));
  // The system catalog's tables include the two page-list tables, so their tree pages get marked
  // here.
  if (roots.system_root) {
    if (auto marked = mark_tables_recursive(roots.system_root->root, mem); !marked) return fail(marked.error());
  }
  // The loop marks the pages listed inside those tables. A missing system root makes each lookup
  // find nothing.
  for (const std::string_view name : {system_table::DATA_PAGES_UNREACHABLE, system_table::SYSTEM_PAGES_UNREACHABLE}) {
    if (auto marked = mark_freed_tree_v2(roots.system_root, name, mem); !marked) return fail(marked.error());
  }
  mem->finish_repair_marking();
  // Drops every page cached during verification and marking before the store is used again.
  mem->storage().invalidate_cache_all();
  return roots;
}

}  // namespace pelm::detail
