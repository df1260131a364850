// TransactionalMemory: open, page access, allocation and freeing. The commit and header
// persistence live in page_store_commit.cpp.
#include "page_store/transactional_memory.h"

#include <algorithm>
#include <bit>

#include "page_store/region_header.h"
#include "util/assert.h"

namespace pelm {

namespace {

// Damage found while opening the file or checking a page is reported as a Corrupted storage error.
StorageError damaged(std::string what) { return StorageError::corrupted(std::move(what)); }

// Packs the bounds into one word so check_page can read them with a single atomic load: the full
// region count goes in the high 32 bits and the trailing region's pages (0 when there is none) in
// the low 32; e.g. 3 full regions and 100 trailing pages give (3 << 32) | 100.
std::uint64_t pack_bounds(const DatabaseLayout& layout) {
  const auto& trailing = layout.trailing_region_layout();
  return (std::uint64_t{layout.full_region_count()} << 32) | (trailing ? trailing->num_pages : 0);
}

// The allocators of a clean version-2 file, read from its region-tracker page and region headers,
// checked against the layout so that no later operation can reach outside the file.
StorageResult<Allocators> read_allocator_pages(PagedCachedFile& storage, const DatabaseHeader& header,
                                               const DatabaseLayout& layout) {
  const std::uint64_t page_size = layout.page_size();
  const std::uint64_t region_size = layout.full_region_layout().len();
  const std::uint64_t header_bytes = layout.full_region_layout().data_section_offset();
  const PageNumber tracker_page = header.region_tracker_page();
  // The tracker page comes from a header that may be damaged, so it is checked against the layout
  // before any address is computed from it.
  if (!layout.contains(tracker_page)) {
    return std::unexpected(damaged(fmt::format("region tracker page {} lies outside the file", tracker_page)));
  }
  const auto range = tracker_page.address_range(page_size, region_size, header_bytes);
  auto tracker_bytes = storage.read_direct(range.offset, range.length);
  if (!tracker_bytes) return std::unexpected(std::move(tracker_bytes.error()));
  auto tracker = RegionTracker::from_page(*tracker_bytes);
  if (!tracker) return std::unexpected(std::move(tracker.error()));

  std::vector<BuddyAllocator> regions;
  for (std::uint32_t i = 0; i < layout.num_regions(); ++i) {
    // Region i starts after the first page, which holds the database header, so its header pages
    // lie at page_size + i * region_size.
    auto bytes = storage.read_direct(page_size + i * region_size, header_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto allocator = RegionHeader::decode(*bytes);
    if (!allocator) return std::unexpected(std::move(allocator.error()));
    // Each region must have the capacity of a full region and exactly the page count the layout
    // gives it, so that no later allocation can hand out a block past the end of the file.
    if (allocator->page_capacity() != layout.full_region_layout().num_pages ||
        allocator->len() != layout.region_layout(i).num_pages) {
      return std::unexpected(
          damaged(fmt::format("region {} allocator of {} pages (capacity {}) does not fit the layout", i,
                              allocator->len(), allocator->page_capacity())));
    }
    regions.push_back(std::move(*allocator));
  }
  // The block holding the tracker must show as taken, or a later allocation could hand it out and
  // overwrite the tracker.
  if (regions[tracker_page.region].is_free(tracker_page.page_index, tracker_page.page_order)) {
    return std::unexpected(damaged(fmt::format("region tracker page {} is not allocated", tracker_page)));
  }
  return Allocators(std::move(*tracker), std::move(regions));
}

// Regions past the allocators must be marked full in every order, so that an allocation never
// looks for a region that does not exist.
StorageResult<void> check_tracker_covers(const RegionTracker& tracker, std::uint32_t regions) {
  if (tracker.capacity() < regions || tracker.has_free_region_from(regions)) {
    return std::unexpected(
        damaged(fmt::format("region tracker of capacity {} does not fit {} regions", tracker.capacity(), regions)));
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> TransactionalMemory::open(
    std::unique_ptr<StorageBackend> backend, const PageStoreOptions& options) {
  const std::uint32_t page_size = options.page_size;
  PELM_ASSERT(std::has_single_bit(page_size) && page_size >= kDbHeaderSize,
              "page size {} is not a power of two of at least {}", page_size, kDbHeaderSize);
  // The region size is capped so that a whole region fits one block of the largest order,
  // page_size << kMaxPageOrder; a configured size above that is cut down to the cap.
  const std::uint64_t region_size = std::min(options.region_size.value_or(PageStoreOptions::kMaxRegionSize),
                                             std::uint64_t{page_size} << kMaxPageOrder);
  PELM_ASSERT(std::has_single_bit(region_size), "region size {} is not a power of two", region_size);
  const auto region_max_data_pages = static_cast<std::uint32_t>(region_size / page_size);

  auto storage = std::make_unique<PagedCachedFile>(std::move(backend), page_size, options.read_cache_bytes,
                                                   options.write_buffer_bytes);
  auto file_len = storage->raw_file_len();
  if (!file_len) return std::unexpected(std::move(file_len.error()));

  if (*file_len == 0) {
    // A new file: room for the minimum usable size and the region-tracker page.
    const std::uint64_t tracker_bytes = RegionTracker(kRegionTrackerMinCapacity, kRegionTrackerOrders).serialized_len();
    // The tracker image is rounded up to whole pages; e.g. an image of 5000 bytes with 4096-byte
    // pages takes 8192 bytes.
    const std::uint64_t tracker_space = (tracker_bytes + page_size - 1) / page_size * page_size;
    const std::uint64_t desired =
        std::max<std::uint64_t>(PageStoreOptions::kMinDesiredUsableBytes, 10ull * page_size) + tracker_space;
    const DatabaseLayout layout = DatabaseLayout::calculate(desired, region_max_data_pages, page_size);
    if (*file_len < layout.len()) {
      if (auto r = storage->resize(layout.len()); !r) return std::unexpected(std::move(r.error()));
    }
    Allocators allocators(layout);
    const std::uint64_t tracker_pages = (allocators.region_tracker().serialized_len() + page_size - 1) / page_size;
    // The smallest order whose block holds tracker_pages pages is bit_width(pages - 1); e.g. 3
    // pages give bit_width(2) = 2, an order-2 block of 4 pages, and 1 page gives order 0.
    const auto tracker_order = static_cast<std::uint8_t>(std::bit_width(tracker_pages - 1));
    // The block is taken from region 0 of the in-memory allocators before they are flushed, so the
    // written allocator state already shows the tracker page as in use.
    const auto tracker_index = allocators.region_allocators()[0].alloc(tracker_order);
    PELM_ASSERT(tracker_index.has_value(), "no room for the region tracker in a new file");
    const PageNumber tracker_page(0, *tracker_index, tracker_order);
    const std::uint8_t version = options.create_format3 ? kFileFormatVersion3 : kFileFormatVersion2;
    const DatabaseHeader header(layout, tracker_page, version);

    // Magic last: a file whose magic is present has a complete header and allocator state.
    for (const bool with_magic : {false, true}) {
      // The first pass writes the header without the magic, then the allocator pages, and flushes.
      // The second pass rewrites the header with the magic and flushes again. A crash between the
      // two passes leaves a file without the magic, which the next open refuses.
      if (auto r = write_header_to(*storage, header, with_magic); !r) {
        return std::unexpected(std::move(r.error()));
      }
      if (!with_magic) {
        if (auto r = allocators.flush_to(tracker_page, layout, *storage); !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
      if (auto r = storage->flush(false); !r) return std::unexpected(std::move(r.error()));
    }
    // The file now has the layout's length, so the checks below see that length instead of 0.
    file_len = layout.len();
  } else if (*file_len < kMagicNumber.size()) {
    // A file too short to hold the magic is refused as invalid data.
    return std::unexpected(StorageError::io(IoError::invalid_data()));
  } else {
    auto magic = storage->read_direct(0, kMagicNumber.size());
    if (!magic) return std::unexpected(std::move(magic.error()));
    if (!std::equal(kMagicNumber.begin(), kMagicNumber.end(), magic->begin())) {
      return std::unexpected(StorageError::io(IoError::invalid_data()));
    }
  }

  auto header_bytes = storage->read_direct(0, kDbHeaderSize);
  if (!header_bytes) return std::unexpected(std::move(header_bytes.error()));
  auto parsed = DatabaseHeader::from_bytes(*header_bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // repair_info records which commit slots failed their checksum and whether the magic was bad; it
  // decides the fallback slot further down.
  auto& [header, repair_info] = *parsed;

  // Damaged-file conditions; the geometry bounds keep every offset computation in range.
  if (header.page_size() != page_size) {
    return std::unexpected(
        damaged(fmt::format("page size {} differs from the configured {}", header.page_size(), page_size)));
  }
  // These bounds keep later offset arithmetic in range: a region holds at most the pages of one
  // largest-order block, the full region count stays below 2^kMaxPageOrder, and the trailing
  // region is never larger than a full one.
  if (header.region_max_data_pages() == 0 || header.region_max_data_pages() > (1u << kMaxPageOrder) ||
      header.region_header_pages() > (1u << kMaxPageOrder) || header.full_region_count() >= (1u << kMaxPageOrder) ||
      header.trailing_region_data_pages() > header.region_max_data_pages()) {
    return std::unexpected(
        damaged(fmt::format("impossible geometry: {} data pages and {} header pages per region, {} full regions, "
                            "{} trailing pages",
                            header.region_max_data_pages(), header.region_header_pages(), header.full_region_count(),
                            header.trailing_region_data_pages())));
  }
  if (header.full_region_count() == 0 && header.trailing_region_data_pages() == 0) {
    return std::unexpected(damaged("a layout without regions"));
  }
  if (*file_len < page_size) {
    return std::unexpected(damaged(fmt::format("file of {} bytes is shorter than one page", *file_len)));
  }
  // A file may be shorter than its layout: the size change of a growth can be lost in a power
  // cut while a later header write survives. Like any length that differs from the layout, the
  // layout then follows the file and the open restores or rebuilds the allocator state, which
  // finds whether the remaining pages still hold a commit.
  const bool needs_recovery = header.recovery_required() || header.layout().len() != *file_len;
  if (needs_recovery) {
    if (!header.recovery_required()) {
      // A clean flag with a wrong length: treat the file as unclean so that the open rebuilds its
      // allocator state instead of trusting allocator pages of another geometry.
      header.set_recovery_required(true);
    }
    // The layout is rebuilt from the real file length using the header's region geometry, so every
    // later bound follows the file rather than the stored layout.
    header.set_layout(DatabaseLayout::recalculate(*file_len, header.region_header_pages(),
                                                  header.region_max_data_pages(), page_size));
  }
  // Checked again because the recalculated layout may leave no region for a short file.
  if (header.full_region_count() == 0 && header.trailing_region_data_pages() == 0) {
    return std::unexpected(damaged(fmt::format("file of {} bytes holds no region", *file_len)));
  }
  // Checked before anything is written, so that a refused file is left as it was.
  const DatabaseLayout layout = header.layout();
  if (layout.len() != *file_len) {
    return std::unexpected(
        damaged(fmt::format("file of {} bytes is not a whole number of pages of its layout", *file_len)));
  }
  // Whether the slot a repair may fall back to failed its own checksum.
  bool secondary_corrupted = repair_info.secondary_corrupted;
  if (needs_recovery) {
    auto picked = header.pick_primary_for_repair(repair_info);
    if (!picked) return std::unexpected(std::move(picked.error()));
    PELM_ASSERT(!repair_info.invalid_magic_number);
    // When pick_primary_for_repair answers false, the checksum result of the slot that was primary
    // becomes the one recorded for the fallback slot.
    if (!*picked) secondary_corrupted = repair_info.primary_corrupted;
    // The chosen slot and the recalculated layout reach the file with the first header write of
    // an open that succeeds; an open that fails leaves the file as it was.
  }

  const std::uint8_t version = header.primary_slot().version;
  std::optional<Allocators> allocators;
  // Saved allocator pages are read only for a version-2 file with a clean flag; a version-3 file
  // or an unclean one starts from fresh allocators built from the layout.
  if (version == kFileFormatVersion2 && !header.recovery_required()) {
    auto loaded = read_allocator_pages(*storage, header, layout);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // Every region past the layout must be marked full in every order, or an allocation could pick
    // a region that has no allocator.
    if (auto r = check_tracker_covers(loaded->region_tracker(), layout.num_regions()); !r) {
      return std::unexpected(std::move(r.error()));
    }
    allocators = std::move(*loaded);
  } else {
    allocators.emplace(layout);
  }

  // needs_recovery is passed on to the new store, so commit refuses to write until end_repair or
  // load_allocator_state clears it.
  auto mem = std::shared_ptr<TransactionalMemory>(new TransactionalMemory(
      std::move(storage), InMemoryState{std::move(header), std::move(*allocators)}, needs_recovery));
  mem->secondary_slot_corrupted_ = secondary_corrupted;
  return mem;
}

// The geometry is copied out of the header into members, so page checks and address computations
// need no state lock. layout_bounds_ is the part that grow and the shrink at commit update,
// through publish_layout.
TransactionalMemory::TransactionalMemory(std::unique_ptr<PagedCachedFile> storage, InMemoryState state,
                                         bool needs_recovery)
    : storage_(std::move(storage)),
      state_(std::move(state)),
      needs_recovery_(needs_recovery),
      layout_bounds_(pack_bounds(state_.header.layout())),
      page_size_(state_.header.page_size()),
      region_max_data_pages_(state_.header.region_max_data_pages()),
      region_size_(state_.header.layout().full_region_layout().len()),
      region_header_bytes_(state_.header.layout().full_region_layout().data_section_offset()),
      file_format_version_(state_.header.primary_slot().version) {}

// Destruction attempts the clean close, which does nothing after damage, on an abandoned store or
// while an exception is unwinding.
TransactionalMemory::~TransactionalMemory() { clean_close(); }

// ---- page access ----

void TransactionalMemory::publish_layout(const DatabaseLayout& layout) noexcept {
  // The release store pairs with the acquire load in check_page, so a reader that sees the new
  // bounds also sees the file resize done before publishing.
  layout_bounds_.store(pack_bounds(layout), std::memory_order_release);
}

// Checks against the published bounds without the state lock. The region must exist, and (index +
// 1) << order must not exceed its data pages; the trailing count applies when the region is the
// one after the full ones. E.g. with 2 full regions and 50 trailing pages, region 2 index 5 order
// 3 passes (48 <= 50) but index 6 fails (56).
StorageResult<void> TransactionalMemory::check_page(PageNumber page) const {
  const std::uint64_t bounds = layout_bounds_.load(std::memory_order_acquire);
  const auto full_regions = static_cast<std::uint32_t>(bounds >> 32);
  const auto trailing_pages = static_cast<std::uint32_t>(bounds);
  const std::uint32_t regions = full_regions + (trailing_pages != 0 ? 1 : 0);
  bool ok = page.page_order <= kMaxPageOrder && page.region < regions;
  if (ok) {
    const std::uint32_t pages = page.region == full_regions ? trailing_pages : region_max_data_pages_;
    ok = ((std::uint64_t{page.page_index} + 1) << page.page_order) <= pages;
  }
  if (!ok) {
    return std::unexpected(damaged(fmt::format("page {} lies outside the file", page)));
  }
  return {};
}

StorageResult<PageRef> TransactionalMemory::get_page_extended(PageNumber page, PageHint hint) {
  if (auto ok = check_page(page); !ok) return std::unexpected(std::move(ok.error()));
  const auto range = range_of(page);
  auto buffer = storage_->read(range.offset, range.length, hint);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  return PageRef(page, std::move(*buffer));
}

StorageResult<void> TransactionalMemory::visit_page(PageNumber page, PageHint hint, PageBytesVisitor visit) {
  if (auto ok = check_page(page); !ok) return std::unexpected(std::move(ok.error()));
  const auto range = range_of(page);
  // The generic visit_page is overridden so the bytes reach `visit` through read_visit, without
  // building a PageRef.
  return storage_->read_visit(range.offset, range.length, hint, visit);
}

StorageResult<PageMut> TransactionalMemory::get_page_mut(PageNumber page) {
  if (auto ok = check_page(page); !ok) return std::unexpected(std::move(ok.error()));
  const auto range = range_of(page);
  auto mem = storage_->write(range.offset, range.length, false);
  if (!mem) return std::unexpected(std::move(mem.error()));
  return PageMut(page, std::move(*mem));
}

bool TransactionalMemory::uncommitted(PageNumber page) const {
  std::lock_guard guard(uncommitted_mutex_);
  return uncommitted_pages_.contains(page);
}

// ---- allocation ----

std::uint8_t TransactionalMemory::order_for(std::uint64_t bytes, std::uint32_t page_size) {
  // The result is at least one page, even for zero bytes. The order is bit_width(pages - 1), the
  // smallest k with 2^k >= pages; e.g. 9000 bytes with 4096-byte pages give 3 pages and order 2.
  const std::uint64_t pages = std::max<std::uint64_t>(1, (bytes + page_size - 1) / page_size);
  const auto order = static_cast<std::uint8_t>(std::bit_width(pages - 1));
  PELM_ASSERT(order <= kMaxPageOrder, "an allocation of {} bytes exceeds the largest block", bytes);
  return order;
}

StorageResult<PageMut> TransactionalMemory::allocate(std::size_t bytes, PageTrackerPolicy& locked_tracker) {
  auto page = allocate_helper(bytes, true);
  // The tracker learns of the page only after a successful allocation; a failure records nothing.
  if (page) locked_tracker.insert(page->page_number());
  return page;
}

std::optional<PageNumber> TransactionalMemory::allocate_helper_retry(InMemoryState& state, std::uint8_t order) {
  auto& tracker = state.allocators.region_tracker();
  auto& regions = state.allocators.region_allocators();
  // The tracker is only a hint. A region it names whose allocator has no block of this order is
  // marked full from this order up, and the search moves to the next clear bit; it ends when no
  // clear bit is left.
  while (auto region = tracker.find_free(order)) {
    PELM_ASSERT(*region < regions.size(), "region tracker names region {} of {}", *region, regions.size());
    if (auto index = regions[*region].alloc(order)) return PageNumber(*region, *index, order);
    tracker.mark_full(order, *region);
  }
  return std::nullopt;
}

// Returns the size to grow to, where r is the block size, e the pages of a full region, h the full
// region count and g the trailing pages. When both region kinds exist, the trailing region is
// filled out to full, plus one more full region unless its missing pages exceed two blocks. With
// only full regions, one region is added. With only a trailing region, its size doubles or grows
// by 2r, whichever is more. E.g. e = 1024, g = 1000, p = 4096, order 3: 65536 < 98304, giving (h +
// 1) regions.
std::uint64_t TransactionalMemory::growth_desired_bytes(const DatabaseLayout& layout, std::uint8_t order) {
  const std::uint64_t p = layout.page_size();
  const std::uint64_t e = layout.full_region_layout().num_pages;
  const std::uint64_t h = layout.full_region_count();
  const std::uint64_t g = layout.trailing_region_layout() ? layout.trailing_region_layout()->num_pages : 0;
  const std::uint64_t r = p << order;
  PELM_ASSERT(e > 0);
  if (h > 0 && g > 0) return 2 * r < p * (e - g) ? (h + 1) * e * p : (h + 2) * e * p;
  if (h > 0) return (h + 1) * e * p;
  return std::max(2 * g * p, g * p + 2 * r);
}

StorageResult<void> TransactionalMemory::grow(InMemoryState& state, std::uint8_t order) {
  const DatabaseLayout layout = state.header.layout();
  const std::uint64_t desired = growth_desired_bytes(layout, order);
  const std::uint64_t e = layout.full_region_layout().num_pages;
  const DatabaseLayout grown = DatabaseLayout::calculate(desired, static_cast<std::uint32_t>(e), page_size_);
  PELM_ASSERT(grown.len() >= layout.len(), "growth from {} to {} bytes", layout.len(), grown.len());
  // A failed resize leaves the file length unknown, so the store is marked for recovery and later
  // commits are refused.
  if (auto resized = storage_->resize(grown.len()); !resized) {
    needs_recovery_.store(true, std::memory_order_release);
    return resized;
  }
  // The allocators, header and published bounds change only after the file has its new length, so
  // no reader or allocation is sent past the end of the file.
  state.allocators.resize_to(grown);
  state.header.set_layout(grown);
  publish_layout(grown);
  return {};
}

StorageResult<PageMut> TransactionalMemory::allocate_helper(std::size_t bytes, bool transactional) {
  const std::uint8_t order = order_for(bytes, page_size_);
  // The state mutex is held across the search, the growth and the retry, so allocations are
  // serialised and no other allocation can take the room just made.
  std::lock_guard guard(state_mutex_);
  auto page = allocate_helper_retry(state_, order);
  if (!page) {
    if (auto grown = grow(state_, order); !grown) return std::unexpected(std::move(grown.error()));
    page = allocate_helper_retry(state_, order);
    // The growth rule must leave room for a block of this order; the assertion holds it to that.
    PELM_ASSERT(page.has_value(), "no block of order {} after growing the file", order);
  }
  // Only transactional allocations join the uncommitted set. The region-tracker page, allocated
  // with false, is therefore never freed by free_if_uncommitted or by the rollback.
  if (transactional) {
    std::lock_guard uncommitted_guard(uncommitted_mutex_);
    uncommitted_pages_.insert(*page);
  }
  const auto range = range_of(*page);
  // When this write fails, the allocation itself is kept: the block stays recorded in its
  // allocator and, if transactional, in the uncommitted set.
  auto mem = storage_->write(range.offset, range.length, true);
  if (!mem) return std::unexpected(std::move(mem.error()));
  return PageMut(*page, std::move(*mem));
}

// ---- freeing ----

void TransactionalMemory::free(PageNumber page, PageTrackerPolicy& locked_tracker) {
  {
    std::lock_guard guard(uncommitted_mutex_);
    // The page leaves the uncommitted set first, so a later free_if_uncommitted or rollback cannot
    // free it a second time.
    uncommitted_pages_.erase(page);
  }
  free_helper(page, locked_tracker);
}

bool TransactionalMemory::free_if_uncommitted(PageNumber page, PageTrackerPolicy& locked_tracker) {
  {
    std::lock_guard guard(uncommitted_mutex_);
    // erase answers the number of entries removed, so a committed page is left untouched and the
    // caller keeps it for its freed list.
    if (!uncommitted_pages_.erase(page)) return false;
  }
  free_helper(page, locked_tracker);
  return true;
}

void TransactionalMemory::free_helper(PageNumber page, PageTrackerPolicy& policy) {
  // The tracker entry is removed even when the free below is refused as damage.
  policy.remove(page);
  std::lock_guard guard(state_mutex_);
  auto& regions = state_.allocators.region_allocators();
  // Only a damaged file (a page list or tree naming a block that is not in use) makes the engine
  // free a block that is not allocated: the free is refused and no commit is made any more.
  if (!freeable_locked(page)) return;
  regions[page.region].free(page.page_index, page.page_order);
  // The freed block's order and every smaller order are cleared for this region, so the next
  // allocations of those orders may look here again.
  state_.allocators.region_tracker().mark_free(page.page_order, page.region);
  // A freed page is never written back.
  const auto range = range_of(page);
  // The cached copy and any pending write are dropped, so stale bytes cannot reach a block that
  // the allocator may hand out again.
  storage_->invalidate_cache(range.offset, range.length);
  storage_->cancel_pending_write(range.offset);
}

// A block is freeable only when it lies inside the file and its allocator reports it allocated and
// not free. Any other case records damage, and from then on commits are refused.
bool TransactionalMemory::freeable_locked(PageNumber page) {
  const auto& regions = state_.allocators.region_allocators();
  if (check_page(page) && regions[page.region].is_allocated(page.page_index, page.page_order) &&
      !regions[page.region].is_free(page.page_index, page.page_order)) {
    return true;
  }
  record_damage_locked(StorageError::corrupted(fmt::format("page {} is freed but not in use", page)));
  return false;
}

void TransactionalMemory::record_damage_locked(StorageError error) {
  // Only the first damage is kept, so the error that commit returns later names the earliest
  // problem found.
  if (!damage_) damage_ = std::move(error);
  needs_recovery_.store(true, std::memory_order_release);
}

std::optional<StorageError> TransactionalMemory::damage() const {
  std::lock_guard guard(state_mutex_);
  return damage_;
}

void TransactionalMemory::rollback_uncommitted_writes() {
  // The state mutex is taken before the uncommitted mutex, the same order allocate_helper uses, so
  // the two cannot deadlock.
  std::lock_guard state_guard(state_mutex_);
  std::lock_guard uncommitted_guard(uncommitted_mutex_);
  auto& regions = state_.allocators.region_allocators();
  uncommitted_pages_.for_each([&](const PageNumber page) {
    PELM_ASSERT(page.region < regions.size(), "rolling back page {} of a region that does not exist", page);
    // Allocators read from a damaged file can hand out overlapping blocks.
    if (!freeable_locked(page)) return;
    regions[page.region].free(page.page_index, page.page_order);
    state_.allocators.region_tracker().mark_free(page.page_order, page.region);
    const auto range = range_of(page);
    storage_->invalidate_cache(range.offset, range.length);
    storage_->cancel_pending_write(range.offset);
  });
  // The set is cleared after the loop, including pages refused as not freeable, so none of them is
  // freed again.
  uncommitted_pages_.clear();
}

void TransactionalMemory::mark_page_allocated(PageNumber page) {
  std::lock_guard guard(state_mutex_);
  auto& regions = state_.allocators.region_allocators();
  PELM_ASSERT(page.region < regions.size(), "page {} of a region that does not exist", page);
  // Unlike mark_reachable_page, this checks only the region index; neither the block's bounds nor
  // overlap with a block already in use is checked.
  regions[page.region].record_alloc(page.page_index, page.page_order);
}

StorageResult<void> TransactionalMemory::mark_reachable_page(PageNumber page) {
  // check_page runs before the lock is taken, so the region index used below is within the
  // allocators.
  if (auto ok = check_page(page); !ok) return ok;
  std::lock_guard guard(state_mutex_);
  BuddyAllocator& region = state_.allocators.region_allocators()[page.region];
  if (region.is_free(page.page_index, page.page_order)) {
    region.record_alloc(page.page_index, page.page_order);
    return {};
  }
  // The same block reached twice is harmless; a block overlapping another one is not.
  if (region.is_allocated(page.page_index, page.page_order)) return {};
  return std::unexpected(damaged(fmt::format("page {} overlaps another page in use", page)));
}

void TransactionalMemory::reset_allocators_for_repair() {
  std::lock_guard guard(state_mutex_);
  PELM_ASSERT(state_.header.region_max_data_pages() > 0);
  // All allocators are replaced with fresh ones built from the current layout, so reachable pages
  // are marked into a fresh state.
  state_.allocators = Allocators(state_.header.layout());
}

void TransactionalMemory::switch_to_secondary_slot() {
  {
    std::lock_guard guard(state_mutex_);
    // Only the in-memory header is swapped. Every cached page is then dropped, since the cache may
    // hold bytes read while the other slot was primary.
    state_.header.swap_primary_slot();
  }
  storage_->invalidate_cache_all();
}

// ---- the last commit ----

std::optional<BtreeHeader> TransactionalMemory::get_data_root() const {
  std::lock_guard guard(state_mutex_);
  // The last commit is the primary slot, which commit swaps in only after the new header is
  // durable.
  return state_.header.primary_slot().data_root;
}

std::optional<BtreeHeader> TransactionalMemory::get_system_root() const {
  std::lock_guard guard(state_mutex_);
  return state_.header.primary_slot().system_root;
}

std::optional<BtreeHeader> TransactionalMemory::get_freed_root() const {
  std::lock_guard guard(state_mutex_);
  return state_.header.primary_slot().freed_root;
}

StorageResult<TransactionId> TransactionalMemory::get_last_committed_transaction_id() const {
  std::lock_guard guard(state_mutex_);
  return state_.header.primary_slot().transaction_id;
}

bool TransactionalMemory::used_two_phase_commit() const {
  std::lock_guard guard(state_mutex_);
  return state_.header.two_phase_commit();
}

PageNumber TransactionalMemory::region_tracker_page() const {
  std::lock_guard guard(state_mutex_);
  PELM_ASSERT(state_.header.primary_slot().version != kFileFormatVersion3,
              "a version-3 file has no region-tracker page");
  return state_.header.region_tracker_page();
}

DatabaseLayout TransactionalMemory::layout() const {
  // A copy is taken under the state mutex, because allocation growth and the shrink at commit can
  // change the layout at any time.
  std::lock_guard guard(state_mutex_);
  return state_.header.layout();
}

DatabaseHeader TransactionalMemory::header() const {
  std::lock_guard guard(state_mutex_);
  return state_.header;
}

}  // namespace pelm
