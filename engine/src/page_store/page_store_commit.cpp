// TransactionalMemory: commits through the two commit slots, the shrink at commit, header writes,
// the in-use flag, the region-tracker page, the end of a repair, the saved allocator state and
// the clean close.
#include <algorithm>
#include <exception>

#include "page_store/transactional_memory.h"
#include "util/assert.h"

namespace pelm {

StorageResult<void> TransactionalMemory::write_header_to(PagedCachedFile& storage, const DatabaseHeader& header,
                                                         bool include_magic) {
  auto page = storage.write(0, kDbHeaderSize, true);
  if (!page) return std::unexpected(std::move(page.error()));
  const auto bytes = header.to_bytes(include_magic);
  std::copy(bytes.begin(), bytes.end(), page->mem_mut().begin());
  return {};
}

std::optional<DatabaseLayout> TransactionalMemory::shrunk_layout(const DatabaseLayout& layout,
                                                                 std::uint32_t trailing_free_pages) {
  // At least half of the last region free at its end: it loses half of that free tail, or all
  // of it when the region is entirely free and not the only one.
  const std::uint32_t last = layout.num_regions() - 1;
  const std::uint32_t pages = layout.region_layout(last).num_pages;
  const std::uint32_t free_tail = trailing_free_pages;
  PELM_ASSERT(free_tail <= pages);
  if (free_tail < pages / 2) return std::nullopt;
  const std::uint32_t reduction = (free_tail == pages && layout.num_regions() >= 2) ? free_tail : free_tail / 2;
  if (reduction == 0) return std::nullopt;
  const RegionLayout& full = layout.full_region_layout();
  std::uint32_t full_count = layout.full_region_count();
  std::optional<RegionLayout> trailing;
  if (const auto& t = layout.trailing_region_layout()) {
    PELM_ASSERT(reduction <= t->num_pages);
    if (reduction < t->num_pages) {
      trailing.emplace(t->num_pages - reduction, full.header_pages, full.page_size);
    }
  } else {
    --full_count;
    if (reduction < full.num_pages) {
      trailing.emplace(full.num_pages - reduction, full.header_pages, full.page_size);
    }
  }
  DatabaseLayout smaller(full, full_count, trailing);
  PELM_ASSERT(smaller.len() <= layout.len());
  return smaller;
}

StorageResult<void> TransactionalMemory::commit(const std::optional<BtreeHeader>& data_root,
                                                const std::optional<BtreeHeader>& system_root,
                                                const std::optional<BtreeHeader>& freed_root,
                                                TransactionId transaction_id, bool eventual, bool two_phase) {
  // After a failed resize or commit the file's state is unknown, after damage was met it cannot
  // be trusted: nothing more is written.
  if (needs_recovery()) return std::unexpected(damage().value_or(StorageError::previous_io()));

  std::optional<std::uint64_t> shrunk_len;
  std::unique_lock state_lock(state_mutex_);
  {
    const DatabaseLayout layout = state_.header.layout();
    const std::uint32_t last = layout.num_regions() - 1;
    const std::uint32_t free_tail = state_.allocators.region_allocators()[last].trailing_free_pages();
    if (auto smaller = shrunk_layout(layout, free_tail)) {
      state_.allocators.resize_to(*smaller);
      state_.header.set_layout(*smaller);
      publish_layout(*smaller);
      shrunk_len = smaller->len();
    }
  }
  // Steps from here to the final swap work on a copy, without the state mutex.
  DatabaseHeader header = state_.header;
  state_lock.unlock();

  const TransactionId previous_secondary_id = header.secondary_slot().transaction_id;
  TransactionHeader& slot = header.secondary_slot();
  slot.version = file_format_version_;
  slot.data_root = data_root;
  slot.system_root = system_root;
  slot.freed_root = freed_root;
  slot.transaction_id = transaction_id;

  auto durable = [&]() -> StorageResult<void> {
    if (auto r = write_header(header); !r) return r;
    if (two_phase) {
      // The new slot and every data page are durable while the old slot is still primary.
      if (auto r = storage_->flush(eventual); !r) return r;
    }
    // The flipped slot and the two-phase flag share the flags byte: one write shows both.
    header.swap_primary_slot();
    header.set_two_phase_commit(two_phase);
    if (auto r = write_header(header); !r) return r;
    if (auto r = storage_->flush(eventual); !r) return r;
    if (shrunk_len) return storage_->resize(*shrunk_len);
    return {};
  }();
  if (!durable) {
    needs_recovery_.store(true, std::memory_order_release);
    return durable;
  }

  {
    std::lock_guard guard(uncommitted_mutex_);
    uncommitted_pages_.clear();
  }
  std::lock_guard guard(state_mutex_);
  PELM_ASSERT(state_.header.secondary_slot().transaction_id == previous_secondary_id,
              "the secondary slot changed during a commit");
  state_.header = std::move(header);
  return {};
}

StorageResult<void> TransactionalMemory::begin_writable() {
  std::lock_guard guard(state_mutex_);
  // After a repair the flag was never cleared: it is written again with the rest of the header.
  state_.header.set_recovery_required(true);
  if (auto r = write_header(state_.header); !r) return r;
  return storage_->flush(false);
}

StorageResult<void> TransactionalMemory::allocate_region_tracker_page() {
  std::unique_lock lock(state_mutex_);
  return allocate_region_tracker_page_locked(lock);
}

StorageResult<void> TransactionalMemory::allocate_region_tracker_page_locked(std::unique_lock<std::mutex>& state_lock) {
  PELM_ASSERT(state_.header.primary_slot().version != kFileFormatVersion3,
              "a version-3 file has no region-tracker page");
  const std::size_t image_len = state_.allocators.region_tracker().serialized_len();
  const PageNumber current = state_.header.region_tracker_page();
  auto& regions = state_.allocators.region_allocators();
  // The page named in the header may come from a damaged file: anything that does not name a
  // free block of this file is simply replaced.
  if (current.region < regions.size() && regions[current.region].is_free(current.page_index, current.page_order) &&
      (std::uint64_t{page_size_} << current.page_order) >= image_len) {
    regions[current.region].record_alloc(current.page_index, current.page_order);
    return {};
  }
  state_lock.unlock();
  PageNumber replacement;
  {
    auto page = allocate_helper(image_len, false);
    if (!page) {
      state_lock.lock();
      return std::unexpected(std::move(page.error()));
    }
    replacement = page->page_number();
  }  // the page goes back to the write buffer unwritten
  state_lock.lock();
  state_.header.set_region_tracker_page(replacement);
  if (auto r = write_header(state_.header); !r) return r;
  return storage_->flush(false);
}

StorageResult<void> TransactionalMemory::end_repair() {
  const bool v2 = file_format_version_ == kFileFormatVersion2;
  needs_recovery_.store(false, std::memory_order_release);
  if (v2) {
    if (auto r = allocate_region_tracker_page(); !r) return r;
  }
  std::lock_guard guard(state_mutex_);
  if (v2) {
    if (auto r = state_.allocators.flush_to(state_.header.region_tracker_page(), state_.header.layout(), *storage_);
        !r) {
      return r;
    }
  }
  // The in-use flag is not cleared here. Cleared, a crash between the open's commit (whose
  // shrink may cut the file) and begin_writable would leave a clean header over allocator pages
  // of the old length, and one flush would carry both the flag and the allocator pages.
  return storage_->flush(false);
}

// ---- allocator state ----

TransactionalMemory::AllocatorStateLengths TransactionalMemory::allocator_state_lengths() const {
  std::lock_guard guard(state_mutex_);
  PELM_ASSERT(state_.header.region_max_data_pages() > 0);
  AllocatorStateLengths lengths{
      state_.header.layout().num_regions(), {}, state_.allocators.region_tracker().serialized_len()};
  for (const auto& a : state_.allocators.region_allocators()) {
    lengths.region_image_lengths.push_back(a.serialized_len());
  }
  return lengths;
}

std::vector<std::uint8_t> TransactionalMemory::region_allocator_image(std::uint32_t region) const {
  std::lock_guard guard(state_mutex_);
  const auto& regions = state_.allocators.region_allocators();
  PELM_ASSERT(region < regions.size(), "region {} of {}", region, regions.size());
  return regions[region].to_vec();
}

std::vector<std::uint8_t> TransactionalMemory::region_tracker_image() const {
  std::lock_guard guard(state_mutex_);
  return state_.allocators.region_tracker().to_vec();
}

StorageResult<void> TransactionalMemory::load_allocator_state(
    const std::vector<std::vector<std::uint8_t>>& region_images, std::span<const std::uint8_t> region_tracker) {
  auto bad = [](std::string what) {
    return std::unexpected(StorageError::corrupted(fmt::format("saved allocator state: {}", what)));
  };
  if (region_images.empty()) return bad("no region");
  std::vector<BuddyAllocator> regions;
  for (const auto& image : region_images) {
    auto allocator = BuddyAllocator::from_bytes(image);
    if (!allocator) return std::unexpected(std::move(allocator.error()));
    if (allocator->page_capacity() != region_max_data_pages_) {
      return bad(fmt::format("region {} has capacity {}", regions.size(), allocator->page_capacity()));
    }
    regions.push_back(std::move(*allocator));
  }
  auto tracker = RegionTracker::from_page(region_tracker);
  if (!tracker) return std::unexpected(std::move(tracker.error()));
  const auto saved_count = static_cast<std::uint32_t>(regions.size());
  if (tracker->capacity() < saved_count || tracker->has_free_region_from(saved_count)) {
    return bad("the region tracker does not fit the regions");
  }

  std::unique_lock lock(state_mutex_);
  const DatabaseLayout layout = state_.header.layout();
  // The saved regions must be able to follow the file's layout: only a free tail can go.
  const std::uint32_t common = std::min(saved_count, layout.num_regions());
  for (std::uint32_t i = 0; i < common; ++i) {
    const std::uint32_t pages = layout.region_layout(i).num_pages;
    const BuddyAllocator& a = regions[i];
    const bool may_shrink = i + 1 == layout.num_regions();
    if (pages < a.len() && !(may_shrink && a.trailing_free_pages() >= a.len() - pages)) {
      return bad(fmt::format("region {} of {} pages does not fit {} pages", i, a.len(), pages));
    }
  }
  Allocators loaded(std::move(*tracker), std::move(regions));
  loaded.resize_to(layout);
  state_.allocators = std::move(loaded);
  if (file_format_version_ == kFileFormatVersion2) {
    if (auto r = allocate_region_tracker_page_locked(lock); !r) return r;
  }
  state_.header.set_recovery_required(false);
  needs_recovery_.store(false, std::memory_order_release);
  return {};
}

// ---- the clean close ----

void TransactionalMemory::clean_close() noexcept {
  if (needs_recovery() || abandoned() || std::uncaught_exceptions() > 0) return;
  const bool v2 = file_format_version_ == kFileFormatVersion2;
  if (v2) {
    // Re-allocate the tracker page so that its image, written below, fits and shows it taken.
    const PageNumber tracker_page = region_tracker_page();
    auto ignore = PageTrackerPolicy::ignore();
    free_helper(tracker_page, ignore);
    if (!allocate_region_tracker_page()) return;
  }
  std::lock_guard guard(state_mutex_);
  if (v2 && !state_.allocators.flush_to(state_.header.region_tracker_page(), state_.header.layout(), *storage_)) {
    return;
  }
  if (!storage_->flush(false)) return;
  if (needs_recovery()) return;
  state_.header.set_recovery_required(false);
  (void)write_header(state_.header);
  (void)storage_->flush(false);
}

}  // namespace pelm
