// The commit of a write transaction: staged table roots into the catalogs with their checksums,
// the pages it made unreachable into page lists, the release of old lists no reader can see, and
// the durable two-slot commit of the three roots.
//
// A commit that fails before any freed page went back to the allocator rolls back like an abort,
// and the database stays usable. One that fails later leaves the allocators unlike the file: the
// page store is marked as needing recovery, so that every later writer and commit is refused with
// PreviousIo until the database is reopened (and repaired).
//
// Lock scoping: `tables` for the user catalog's flush; `system_tables` for each system-table step,
// and in the durable part from the system catalog's flush through the page store's commit (its
// data sync included) to the release of post_commit_frees. Releasing old lists takes the freed
// tree before `system_tables`; writing new lists and finalizing take the freed tree while
// `system_tables` is held. Only the committing thread ever takes these locks, so neither the
// two orders nor the hold across the sync can make another thread wait.
#include <limits>

#include "allocator_state.h"
#include "write_transaction.h"
#include "util/assert.h"
#include "util/le.h"

namespace pelm::detail {

namespace {

// "data_pages_allocated" and "data_pages_unreachable" entries: at most 400 pages, reserved whole.
constexpr std::size_t kDataListPages = 400;

std::array<std::uint8_t, 16> list_key(TransactionId id, std::uint64_t pagination) {
  return Value<TransactionIdWithPagination>::as_bytes(TransactionIdWithPagination{id.raw(), pagination});
}

}  // namespace

std::expected<void, CommitError> WriteTransactionState::commit() {
  completed_.store(true, std::memory_order_release);
  auto committed = commit_inner();
  if (!committed) return std::unexpected(CommitError(std::move(committed.error())));
  return {};
}

StorageResult<void> WriteTransactionState::commit_inner() {
  // Refusals: nothing is written.
  if (mem_->needs_recovery()) return std::unexpected(mem_->damage().value_or(StorageError::previous_io()));
  if (mem_->storage_failure()) {
    (void)abort_inner();
    return std::unexpected(StorageError::previous_io());
  }
  if (auto failed = failure()) {
    // A change failed part-way: pages below the failure may be released while a root still names
    // them, so the transaction can only be rolled back.
    (void)abort_inner();
    return std::unexpected(std::move(*failed));
  }
  PELM_ASSERT(tree_state_->live_guards() == 0, "commit while {} stored-value guards are alive",
              tree_state_->live_guards());

  // Nothing has gone back to the allocator yet: a failure rolls back like an abort.
  const auto fail_early = [&](StorageError error) -> StorageResult<void> {
    if (!mem_->needs_recovery()) rollback_uncommitted_pages();
    return std::unexpected(std::move(error));
  };

  if (quick_repair_) two_phase_commit_ = true;

  std::optional<BtreeHeader> data_root;
  std::vector<PageNumber> allocated;
  std::vector<PageNumber> data_freed;
  {
    auto ns = tables_.lock();
    for (const auto& [name, entry] : ns->open_tables) {
      PELM_ASSERT(entry.table->ranges()->live() == 0, "Table '{}' is committed while one of its ranges is alive", name);
    }
    close_open_tables(*ns);
    auto flushed = ns->table_tree.flush_table_root_updates();
    auto root = flushed ? ns->table_tree.finalize_dirty_checksums()
                        : StorageResult<std::optional<BtreeHeader>>(std::unexpected(std::move(flushed.error())));
    {
      auto policy = ns->allocated_pages->lock();
      if (root && policy->kind() == PageTrackerPolicy::Kind::Track) {
        allocated.assign(policy->pages().begin(), policy->pages().end());
      }
      policy->close();
    }
    if (!root) return fail_early(std::move(root.error()));
    data_root = *root;
    data_freed = std::exchange(*ns->freed_pages->lock(), {});
  }

  if (mem_->file_format_version() == kFileFormatVersion3) {
    auto ns = system_tables_.lock();
    auto table = open_system_table(*ns, system_table::DATA_PAGES_UNREACHABLE, system_table::page_list_types());
    if (!table) return fail_early(std::move(table.error()));
    if (auto written = write_page_list(*table, data_freed); !written) return fail_early(std::move(written.error()));
  } else {
    auto legacy = legacy_freed_pages_->lock();
    legacy->insert(legacy->end(), data_freed.begin(), data_freed.end());
  }

  {
    auto ns = system_tables_.lock();
    auto table = open_system_table(*ns, system_table::DATA_PAGES_ALLOCATED, system_table::page_list_types());
    if (!table) return fail_early(std::move(table.error()));
    if (auto written = write_page_list(*table, allocated); !written) return fail_early(std::move(written.error()));
    // Allocation records are kept only while a savepoint may need them.
    const TransactionId bound =
        tracker_->oldest_savepoint_transaction().value_or(TransactionId(std::numeric_limits<std::uint64_t>::max()));
    const auto end = list_key(bound, 0);
    auto extract = table->extract_from_if(ByteView(end));
    if (!extract) return fail_early(std::move(extract.error()));
    while (auto removed = extract->next()) {
      if (!*removed) return fail_early(std::move(removed->error()));
    }
  }

  if (durability_ == Durability::None) {
    PELM_FATAL("non-durable commits are not supported by this engine");
  }
  if (auto durable = durable_commit(data_root, durability_ == Durability::Eventual); !durable) return durable;

  {
    auto deleted = deleted_persistent_savepoints_.lock();
    for (const auto& [savepoint, id] : *deleted) tracker_->deallocate_savepoint(savepoint, id);
  }

  PELM_ASSERT(legacy_freed_pages_->lock()->empty());
  PELM_ASSERT(system_tables_.lock()->freed_pages->lock()->empty());
  PELM_ASSERT(tables_.lock()->freed_pages->lock()->empty());
  PELM_ASSERT(post_commit_frees_->lock()->empty());
  return {};
}

StorageResult<void> WriteTransactionState::durable_commit(const std::optional<BtreeHeader>& data_root, bool eventual) {
  // Pages listed by transactions below the bound are invisible to every registered snapshot.
  TransactionId bound = transaction_id_;
  if (auto oldest = tracker_->oldest_live_read_transaction()) bound = oldest->next();

  // From here on a failure leaves the in-memory allocators unlike the file.
  const auto fail = [&](StorageError error) -> StorageResult<void> {
    mem_->mark_needs_recovery();
    return std::unexpected(std::move(error));
  };

  if (auto processed = process_freed_pages(bound); !processed) return fail(std::move(processed.error()));

  auto ns = system_tables_.lock();
  if (auto flushed = ns->table_tree.flush_table_root_updates(); !flushed) return fail(std::move(flushed.error()));
  if (auto deleted = delete_allocator_state(*ns); !deleted) return fail(std::move(deleted.error()));
  std::uint64_t freed_tree_counter = 0;
  std::uint64_t system_list_counter = 0;
  if (quick_repair_) {
    if (auto saved = save_allocator_state(*this, *ns, freed_tree_counter, system_list_counter); !saved) {
      return fail(std::move(saved.error()));
    }
  } else if (auto stored = store_freed_pages(ns->table_tree, ns->freed_pages, freed_tree_counter, system_list_counter,
                                             tracker_->any_savepoint_exists());
             !stored) {
    return fail(std::move(stored.error()));
  }
  auto system_root = ns->table_tree.finalize_dirty_checksums();
  if (!system_root) return fail(std::move(system_root.error()));
  StorageResult<std::optional<BtreeHeader>> freed_root = freed_tree_.lock()->finalize_dirty_checksums();
  if (!freed_root) return fail(std::move(freed_root.error()));

  // The page store marks itself as needing recovery when this fails.
  if (auto committed = mem_->commit(data_root, *system_root, *freed_root, transaction_id_, eventual, two_phase_commit_);
      !committed) {
    return committed;
  }

  tracker_->clear_pending_non_durable_commits();
  {
    auto frees = post_commit_frees_->lock();
    auto ignore = PageTrackerPolicy::ignore();
    for (const PageNumber page : *frees) mem_->free(page, ignore);
    frees->clear();
  }
  return {};
}

StorageResult<void> WriteTransactionState::delete_allocator_state(SystemNamespace& ns) {
  auto removed = ns.table_tree.remove_table(system_table::ALLOCATOR_STATE);
  if (!removed) return std::unexpected(std::move(removed.error()).into_storage_error("Unexpected TableError"));
  return {};
}

StorageResult<void> WriteTransactionState::write_page_list(SystemTable& table, const std::vector<PageNumber>& pages) {
  std::size_t remaining = pages.size();
  std::uint64_t pagination = 0;
  while (remaining > 0) {
    const auto key = list_key(transaction_id_, pagination);
    auto reserved = table.tree().insert_reserve(ByteView(key), 2 + 8 * kDataListPages);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    const MutableByteView bytes = reserved->bytes_mut();
    // Each entry holds the last pages of what is left, in list order.
    const std::size_t start = remaining > kDataListPages ? remaining - kDataListPages : 0;
    std::uint16_t count = 0;
    for (std::size_t i = start; i < remaining; ++i, ++count) {
      util::store_le64(bytes.data() + 2 + 8 * count, pages[i].to_le());
    }
    util::store_le16(bytes.data(), count);
    remaining = start;
    ++pagination;
  }
  return {};
}

}  // namespace pelm::detail
