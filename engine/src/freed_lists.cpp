// Freed-page lists: a page that a transaction T made unreachable and that an older snapshot may
// still read is listed under T's id (the freed tree of version-2 files; "data_pages_unreachable"
// and "system_pages_unreachable" in version-3 files). A durable commit whose release bound is
// above T gives T's pages back to the allocator.
//
// Entries are written by reserving a zero-filled value of its final size and filling it in place,
// one page number at a time; each entry holds the tail of the list as it stands.
#include "write_transaction.h"
#include "util/assert.h"
#include "util/le.h"

namespace pelm::detail {

namespace {

constexpr std::size_t kFreedTreeListPages = 100;  // 802-byte values
constexpr std::size_t kSystemListPages = 200;     // 1,602-byte values

// Appends the whole source list to the target, leaving the source empty; the target is locked first.
void move_pages(FreedPagesList& target, FreedPagesList& source) {
  auto to = target.lock();
  auto from = source.lock();
  to->insert(to->end(), from->begin(), from->end());
  from->clear();
}

// Moves the last min(len, capacity) pages of the list, in list order, into the reserved value.
void fill_entry(MutableByteView value, FreedPagesList& list, std::size_t capacity) {
  auto pages = list.lock();
  const std::size_t take = std::min(pages->size(), capacity);
  const std::size_t start = pages->size() - take;
  for (std::size_t i = 0; i < take; ++i) util::store_le64(value.data() + 2 + 8 * i, (*pages)[start + i].to_le());
  util::store_le16(value.data(), static_cast<std::uint16_t>(take));
  pages->resize(start);
}

StorageError malformed_list_entry(std::string_view tree) {
  return StorageError::corrupted(fmt::format("A page-list entry of the {} is malformed", tree));
}

// Frees every page a stored list names; none are read past the value's end.
StorageResult<void> free_listed(TransactionalMemory& mem, ByteView value, std::string_view tree) {
  auto list = Value<PageList>::from_bytes(value);
  if (!list) return std::unexpected(malformed_list_entry(tree));
  auto ignore = PageTrackerPolicy::ignore();
  for (std::size_t i = 0; i < list->len(); ++i) mem.free(list->get(i), ignore);
  return {};
}

}  // namespace

StorageResult<void> WriteTransactionState::store_freed_pages(TableTreeMut& system_tree,
                                                             const std::shared_ptr<FreedPagesList>& system_freed,
                                                             std::uint64_t& freed_tree_counter,
                                                             std::uint64_t& system_list_counter, bool include) {
  if (mem_->file_format_version() == kFileFormatVersion3) {
    if (include) {
      PELM_ASSERT(!system_tree.has_pending_updates(), "system pages listed while system roots are staged");
      auto written = system_tree.extend_table_in_place(
          system_table::SYSTEM_PAGES_UNREACHABLE, system_table::page_list_types(),
          [&](UntypedBtreeMut& table) -> StorageResult<void> {
            // Inserting into the list table may free system pages into the same list: keep going
            // until its own inserts free nothing more.
            while (!system_freed->lock()->empty()) {
              const auto key = Value<TransactionIdWithPagination>::as_bytes(
                  TransactionIdWithPagination{transaction_id_.raw(), system_list_counter});
              auto reserved = table.insert_reserve(ByteView(key), 2 + 8 * kSystemListPages);
              if (!reserved) return std::unexpected(std::move(reserved.error()));
              fill_entry(reserved->bytes_mut(), *system_freed, kSystemListPages);
              ++system_list_counter;
            }
            return {};
          });
      if (!written) return written;
    } else {
      move_pages(*post_commit_frees_, *system_freed);
    }
  } else {
    move_pages(*legacy_freed_pages_, *system_freed);
  }

  auto tree = freed_tree_.lock();
  if (include) move_pages(*legacy_freed_pages_, *post_commit_frees_);
  while (!legacy_freed_pages_->lock()->empty()) {
    auto reserved =
        tree->insert_reserve(FreedTableKey{transaction_id_.raw(), freed_tree_counter}, 2 + 8 * kFreedTreeListPages);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    fill_entry(reserved->bytes_mut(), *legacy_freed_pages_, kFreedTreeListPages);
    ++freed_tree_counter;
    // The insert may have replaced committed pages of the freed tree itself.
    if (include) move_pages(*legacy_freed_pages_, *post_commit_frees_);
  }
  return {};
}

// Holds the freed tree while it takes `system_tables`; store_freed_pages takes the two the other
// way round. Both run only on the committing thread, so the inversion (which a thread checker
// reports) cannot deadlock.
StorageResult<void> WriteTransactionState::process_freed_pages(TransactionId bound) {
  const auto end = Value<FreedTableKey>::as_bytes(FreedTableKey{bound.raw(), 0});
  auto tree = freed_tree_.lock();
  std::vector<std::array<std::uint8_t, 16>> keys;
  {
    auto range = tree->untyped().range(ByteView(end));
    if (!range) return std::unexpected(std::move(range.error()));
    while (auto entry = range->next()) {
      if (!*entry) return std::unexpected(std::move(entry->error()));
      const ByteView key = (*entry)->key();
      if (key.size() != 16) return std::unexpected(malformed_list_entry("freed tree"));
      auto& recorded = keys.emplace_back();
      std::copy(key.begin(), key.end(), recorded.begin());
      if (auto freed = free_listed(*mem_, (*entry)->value(), "freed tree"); !freed) return freed;
    }
  }
  for (const auto& key : keys) {
    auto removed = tree->untyped().remove(ByteView(key));
    if (!removed) return std::unexpected(std::move(removed.error()));
  }

  auto ns = system_tables_.lock();
  for (const std::string_view name : {system_table::DATA_PAGES_UNREACHABLE, system_table::SYSTEM_PAGES_UNREACHABLE}) {
    auto table = open_system_table(*ns, name, system_table::page_list_types());
    if (!table) return std::unexpected(std::move(table.error()));
    auto extract = table->extract_from_if(ByteView(end));
    if (!extract) return std::unexpected(std::move(extract.error()));
    while (auto removed = extract->next()) {
      if (!*removed) return std::unexpected(std::move(removed->error()));
      if (auto freed = free_listed(*mem_, (*removed)->value(), name); !freed) return freed;
    }
  }
  return {};
}

}  // namespace pelm::detail
