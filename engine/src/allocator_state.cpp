// The saved allocator state: the system table "allocator_state", written in place by the
// quick-repair commit of a close and read by the open that follows an unclean end.
//
//   Region(i)      the BuddyAllocator image of region i
//   RegionTracker  the RegionTracker image
//   TransactionId  the id of the commit the images belong to, u64 little-endian (8 bytes)
#include "allocator_state.h"

#include "page_store/transactional_memory.h"
#include "record_types.h"
#include "tree_store/btree.h"
#include "tree_store/table_tree.h"
#include "util/assert.h"
#include "util/le.h"
#include "write_transaction.h"

namespace pelm {

namespace {

using Key5 = std::array<std::uint8_t, 5>;

Key5 key_of(const AllocatorStateKey& key) { return Value<AllocatorStateKey>::as_bytes(key); }

StorageError damaged_state(std::string_view what) {
  return StorageError::corrupted(fmt::format("saved allocator state: {}", what));
}

}  // namespace

// ---- the page store's half ----

StorageResult<std::uint32_t> TransactionalMemory::reserve_allocator_state(UntypedBtreeMut& tree,
                                                                          TransactionId transaction_id) {
  const AllocatorStateLengths lengths = allocator_state_lengths();
  for (std::uint32_t i = 0; i < lengths.region_count; ++i) {
    const std::vector<std::uint8_t> zeros(lengths.region_image_lengths[i], 0);
    const Key5 key = key_of(AllocatorStateKey::for_region(i));
    if (auto r = tree.insert(ByteView(key), ByteView(zeros)); !r) return std::unexpected(std::move(r.error()));
  }
  {
    const std::vector<std::uint8_t> zeros(lengths.region_tracker_image_length, 0);
    const Key5 key = key_of(AllocatorStateKey::region_tracker());
    if (auto r = tree.insert(ByteView(key), ByteView(zeros)); !r) return std::unexpected(std::move(r.error()));
  }
  std::array<std::uint8_t, 8> id{};
  util::store_le64(id.data(), transaction_id.raw());
  const Key5 key = key_of(AllocatorStateKey::transaction_id());
  if (auto r = tree.insert(ByteView(key), ByteView(id)); !r) return std::unexpected(std::move(r.error()));
  return lengths.region_count;
}

StorageResult<bool> TransactionalMemory::try_save_allocator_state_inner(UntypedBtreeMut& tree,
                                                                        std::uint32_t region_count) {
  // Each image overwrites the zeros reserved for it; an image that outgrew its reservation
  // (the caller then reserves again) is never written past it.
  const auto save = [&](const AllocatorStateKey& which, const std::vector<std::uint8_t>& image) -> StorageResult<bool> {
    const Key5 key = key_of(which);
    auto reserved = tree.get(ByteView(key));
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    if (!*reserved || (*reserved)->bytes().size() != image.size()) return false;
    reserved->reset();
    if (auto r = tree.insert_inplace(ByteView(key), ByteView(image)); !r) return std::unexpected(std::move(r.error()));
    return true;
  };
  for (std::uint32_t i = 0; i < region_count; ++i) {
    auto saved = save(AllocatorStateKey::for_region(i), region_allocator_image(i));
    if (!saved || !*saved) return saved;
  }
  return save(AllocatorStateKey::region_tracker(), region_tracker_image());
}

StorageResult<bool> TransactionalMemory::is_valid_allocator_state(const UntypedBtree& tree) const {
  const Key5 key = key_of(AllocatorStateKey::transaction_id());
  auto found = tree.get(ByteView(key));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(damaged_state("the transaction id is missing"));
  const ByteView bytes = (*found)->bytes();
  if (bytes.size() != 8) {
    return std::unexpected(damaged_state(fmt::format("a transaction id of {} bytes", bytes.size())));
  }
  auto last = get_last_committed_transaction_id();
  if (!last) return std::unexpected(std::move(last.error()));
  return TransactionId(util::load_le64(bytes.data())) == *last;
}

// ---- the open's half ----

namespace detail {

StorageResult<std::optional<UntypedBtree>> get_allocator_state_table(const std::shared_ptr<TransactionalMemory>& mem) {
  // Only the quick-repair commit writes the table, and it is two-phase.
  if (!mem->used_two_phase_commit()) return std::nullopt;
  const auto guard = TransactionGuard::fake();
  auto catalog = TableTree::create(mem->get_system_root(), PageHint::None, guard, mem);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  const auto types = system_table::allocator_state_types();
  auto definition = catalog->get_table(system_table::ALLOCATOR_STATE, types);
  if (!definition) return std::unexpected(std::move(definition.error()).into_storage_error("Unexpected TableError"));
  if (!*definition) return std::nullopt;
  auto tree =
      UntypedBtree::create((*definition)->table_root, TreeLayout{types.key_width, types.value_width, types.key_compare},
                           PageHint::None, guard, mem);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto valid = mem->is_valid_allocator_state(*tree);
  if (!valid) return std::unexpected(std::move(valid.error()));
  if (!*valid) return std::nullopt;
  return std::optional<UntypedBtree>(std::move(*tree));
}

StorageResult<void> load_allocator_state_table(TransactionalMemory& mem, const UntypedBtree& table) {
  const Key5 first = key_of(AllocatorStateKey::for_region(0));
  const Key5 last = key_of(AllocatorStateKey::for_region(std::numeric_limits<std::uint32_t>::max()));
  auto range = table.range(RangeStart::included(ByteView(first)), RangeEnd::included(ByteView(last)));
  if (!range) return std::unexpected(std::move(range.error()));
  std::vector<std::vector<std::uint8_t>> regions;
  while (auto entry = range->next()) {
    if (!*entry) return std::unexpected(std::move(entry->error()));
    auto key = Value<AllocatorStateKey>::from_bytes((*entry)->key());
    // The images must name the regions 0, 1, 2 ... in order.
    if (!key || key->tag != AllocatorStateKey::Tag::Region || key->region != regions.size()) {
      return std::unexpected(damaged_state("the region images are not numbered from 0 without a gap"));
    }
    const ByteView image = (*entry)->value();
    regions.emplace_back(image.begin(), image.end());
  }
  const Key5 tracker_key = key_of(AllocatorStateKey::region_tracker());
  auto tracker = table.get(ByteView(tracker_key));
  if (!tracker) return std::unexpected(std::move(tracker.error()));
  if (!*tracker) return std::unexpected(damaged_state("the region tracker is missing"));
  const ByteView tracker_image = (*tracker)->bytes();
  return mem.load_allocator_state(regions, tracker_image);
}

StorageResult<void> save_allocator_state(WriteTransactionState& txn, SystemNamespace& ns,
                                         std::uint64_t& freed_tree_counter, std::uint64_t& system_list_counter) {
  TransactionalMemory& mem = txn.mem();
  const bool v3 = mem.file_format_version() == kFileFormatVersion3;
  PELM_ASSERT(!ns.table_tree.has_pending_updates(), "the allocator state is saved while system roots are staged");
  {
    auto existing = ns.table_tree.lookup_table_untyped(system_table::ALLOCATOR_STATE);
    if (!existing) return std::unexpected(std::move(existing.error()).into_storage_error("Unexpected TableError"));
    PELM_ASSERT(!existing->has_value(), "the allocator state is saved while the commit still holds one");
  }
  // The table is created, filled and its catalog entry finished in place: from the moment the
  // images are taken nothing is allocated or freed, so they describe the committed file.
  return ns.table_tree.create_filled_table(
      system_table::ALLOCATOR_STATE, system_table::allocator_state_types(),
      [&](UntypedBtreeMut& table) -> StorageResult<void> {
        for (;;) {
          auto regions = mem.reserve_allocator_state(table, txn.transaction_id());
          if (!regions) return std::unexpected(std::move(regions.error()));
          // Everything this commit freed goes into page lists, so that nothing is released
          // after the images are taken.
          if (auto stored =
                  txn.store_freed_pages(ns.table_tree, ns.freed_pages, freed_tree_counter, system_list_counter, true);
              !stored) {
            return stored;
          }
          bool saved = false;
          if (mem.layout().num_regions() == *regions) {
            if (v3) {
              auto r = mem.try_save_allocator_state_inner(table, *regions);
              if (!r) return std::unexpected(std::move(r.error()));
              saved = *r;
            } else {
              // The images show the region-tracker page free: the open that loads them takes it
              // again (and the clean close rewrites it).
              const PageNumber tracker_page = mem.region_tracker_page();
              auto ignore = PageTrackerPolicy::ignore();
              mem.free(tracker_page, ignore);
              auto r = mem.try_save_allocator_state_inner(table, *regions);
              mem.mark_page_allocated(tracker_page);
              if (!r) return std::unexpected(std::move(r.error()));
              saved = *r;
            }
          }
          if (saved) return {};
          // The file grew while reserving: all of the table's pages are this commit's, so
          // emptying it hands them back at once for the next pass.
          for (;;) {
            std::vector<std::uint8_t> key;
            {
              // The view and its guards are gone before the tree changes.
              auto view = table.read_tree();
              if (!view) return std::unexpected(std::move(view.error()));
              auto entry = view->last();
              if (!entry) return std::unexpected(std::move(entry.error()));
              if (!*entry) break;
              const ByteView k = (*entry)->first.bytes();
              key.assign(k.begin(), k.end());
            }
            auto removed = table.remove(ByteView(key));
            if (!removed) return std::unexpected(std::move(removed.error()));
          }
        }
      });
}

}  // namespace detail
}  // namespace pelm
