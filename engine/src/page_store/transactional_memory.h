// TransactionalMemory: the page store of one open database file.
//
// It owns the page cache (PagedCachedFile), the in-memory super-header with its two commit slots
// and the region allocators. It hands out pages for reading and writing, allocates and frees
// blocks, grows the file when no region can serve an allocation, and makes commits durable
// through the commit slots (shrinking the file when its tail is free). Dropping the last
// reference performs the clean close: the allocator state is written into the file's allocator
// pages and the "in use" flag is cleared, unless the store needs recovery.
//
// Thread safety: page reads may run on any number of threads and take only the write buffer's
// mutex (not with PageHint::Clean) and one cache shard's lock. Allocation, freeing and commits
// come from the single write transaction, the open and the close. The state mutex is taken before
// the uncommitted-pages mutex; neither is held across a data sync during a commit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "page_store/allocators.h"
#include "page_store/backend.h"
#include "page_store/btree_header.h"
#include "page_store/cached_file.h"
#include "page_store/header.h"
#include "page_store/layout.h"
#include "page_store/page_number_set.h"
#include "page_store/page_store.h"
#include "page_store/transaction_id.h"
#include "pelm/error.h"

namespace pelm {

class UntypedBtree;
class UntypedBtreeMut;

struct PageStoreOptions {
  static constexpr std::uint32_t kDefaultPageSize = 4096;
  static constexpr std::uint64_t kMaxRegionSize = std::uint64_t{4} << 30;  // 4 GiB
  static constexpr std::size_t kDefaultReadCacheBytes = 1073741824 / 10 * 9;
  static constexpr std::size_t kDefaultWriteBufferBytes = 1073741824 / 10;
  static constexpr std::uint64_t kMinDesiredUsableBytes = 1048576;

  std::uint32_t page_size = kDefaultPageSize;
  // Unset: 4 GiB, capped at page_size << 20.
  std::optional<std::uint64_t> region_size;
  std::size_t read_cache_bytes = kDefaultReadCacheBytes;
  std::size_t write_buffer_bytes = kDefaultWriteBufferBytes;
  // New files get format version 3 instead of 2.
  bool create_format3 = false;
};

class TransactionalMemory final : public PageStore {
 public:
  // The page-store half of a database open. An empty file is initialised (header without magic,
  // allocator pages, flush, header with magic, flush). A file that needs recovery (its in-use
  // flag set, or a length that differs from its layout) gets its layout recalculated from its
  // length, the commit slot to trust chosen and its header rewritten; its allocators start fresh,
  // to be restored or rebuilt by the caller. A clean version-2 file has its allocators read from
  // its allocator pages. Every damaged-file condition fails as Corrupted without further writes.
  static std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> open(
      std::unique_ptr<StorageBackend> backend, const PageStoreOptions& options = {});

  TransactionalMemory(const TransactionalMemory&) = delete;
  TransactionalMemory& operator=(const TransactionalMemory&) = delete;
  ~TransactionalMemory() override;

  // ---- PageStore ----
  std::uint32_t page_size() const noexcept override { return page_size_; }
  StorageResult<PageRef> get_page_extended(PageNumber page, PageHint hint) override;
  StorageResult<void> visit_page(PageNumber page, PageHint hint, PageBytesVisitor visit) override;
  StorageResult<PageMut> get_page_mut(PageNumber page) override;
  StorageResult<PageMut> allocate(std::size_t bytes, PageTrackerPolicy& locked_tracker) override;
  bool uncommitted(PageNumber page) const override;
  void free(PageNumber page, PageTrackerPolicy& locked_tracker) override;
  bool free_if_uncommitted(PageNumber page, PageTrackerPolicy& locked_tracker) override;
  void mark_page_allocated(PageNumber page) override;

  // Abort: frees every block allocated since the last commit, as free() does (its cached copy
  // dropped and its pending write cancelled, so it never reaches the file), and empties the set.
  void rollback_uncommitted_writes();

  // allocate() without a tracker; a transactional block is listed as uncommitted.
  StorageResult<PageMut> allocate_helper(std::size_t bytes, bool transactional);

  // ---- the last commit ----
  std::optional<BtreeHeader> get_data_root() const;
  std::optional<BtreeHeader> get_system_root() const;
  std::optional<BtreeHeader> get_freed_root() const;
  StorageResult<TransactionId> get_last_committed_transaction_id() const;
  bool used_two_phase_commit() const;

  // ---- commit and header persistence ----
  // Makes the roots and id durable in the secondary slot, then flips the primary slot: one flush
  // without two-phase commit, two with it. A free tail of the last region shrinks the file. Any
  // failure marks the store as needing recovery; from then on every commit is refused with
  // PreviousIo and writes nothing.
  StorageResult<void> commit(const std::optional<BtreeHeader>& data_root, const std::optional<BtreeHeader>& system_root,
                             const std::optional<BtreeHeader>& freed_root, TransactionId transaction_id, bool eventual,
                             bool two_phase);
  // Marks the file as in use on disk until the clean close (once per open, as its last write).
  StorageResult<void> begin_writable();
  // Version 2: makes sure the header's region-tracker page is allocated and large enough for the
  // tracker image, allocating (and recording in the header) a new one when it is not.
  StorageResult<void> allocate_region_tracker_page();
  // After a repair has marked every reachable page (and the open has checked the file): keeps or
  // replaces the region-tracker page and writes the allocator pages (version 2), then syncs. The
  // in-use flag stays set on disk: the open's commit and begin_writable follow, and a crash
  // before the open ends repairs the file again.
  StorageResult<void> end_repair();

  // ---- repair ----
  // Whether the slot a repair may fall back to failed its own checksum when the file was opened.
  bool secondary_slot_corrupted() const noexcept { return secondary_slot_corrupted_; }
  // The other commit slot becomes the primary (in memory only); the read cache is dropped.
  void switch_to_secondary_slot();
  // Fresh allocators for the header's layout, every page free, before the marking passes.
  void reset_allocators_for_repair();
  // Records a reachable block as allocated. A block outside the file, or one that overlaps
  // another block already recorded, is Corrupted; the same block twice is accepted.
  StorageResult<void> mark_reachable_page(PageNumber page);
  // Every reachable page is marked: allocations may start again (nothing is written).
  void finish_repair_marking() noexcept { needs_recovery_.store(false, std::memory_order_release); }
  // An open that failed: the store is dropped without the clean close, leaving the file as the
  // open found it (or as far as the open got).
  void abandon() noexcept { abandoned_.store(true, std::memory_order_release); }
  bool abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }
  // The damage met while the store was in use (a free of a block that is not allocated), which
  // refuses every later commit.
  std::optional<StorageError> damage() const;

  // ---- allocator state, for the "allocator_state" table ----
  struct AllocatorStateLengths {
    std::uint32_t region_count;
    std::vector<std::size_t> region_image_lengths;
    std::size_t region_tracker_image_length;
  };
  AllocatorStateLengths allocator_state_lengths() const;
  std::vector<std::uint8_t> region_allocator_image(std::uint32_t region) const;
  std::vector<std::uint8_t> region_tracker_image() const;
  // Replaces the allocators with saved images, follows the header's layout, re-allocates the
  // region-tracker page (version 2), and clears both recovery flags. Malformed images, or images
  // that cannot follow the layout, are Corrupted and change nothing.
  StorageResult<void> load_allocator_state(const std::vector<std::vector<std::uint8_t>>& regions,
                                           std::span<const std::uint8_t> region_tracker);
  // The quick-repair commit's save into the writable "allocator_state" tree. Reserving inserts
  // zero-filled values sized for the current images and the transaction id; it answers the region
  // count they were sized for. Saving overwrites the reserved values in place (allocating and
  // freeing nothing); it answers false when an image no longer fits its reservation.
  StorageResult<std::uint32_t> reserve_allocator_state(UntypedBtreeMut& tree, TransactionId transaction_id);
  StorageResult<bool> try_save_allocator_state_inner(UntypedBtreeMut& tree, std::uint32_t region_count);
  // Whether a stored "allocator_state" belongs to the last commit. A missing or malformed
  // transaction id entry is Corrupted.
  StorageResult<bool> is_valid_allocator_state(const UntypedBtree& tree) const;

  // ---- sizing rules ----
  // The usable bytes the file grows to when no region can serve a block of `order`: fill the
  // trailing region (and add a full region when the block would not fit comfortably), add a full
  // region, or at least double a single partial region.
  static std::uint64_t growth_desired_bytes(const DatabaseLayout& layout, std::uint8_t order);
  // The layout after a commit's shrink test, given the free pages at the end of the last region,
  // or none when the file keeps its size.
  static std::optional<DatabaseLayout> shrunk_layout(const DatabaseLayout& layout, std::uint32_t trailing_free_pages);

  // ---- state ----
  bool needs_recovery() const noexcept { return needs_recovery_.load(std::memory_order_acquire); }
  // A commit that failed after handing freed pages back left the allocators unlike the file: from
  // now on commits are refused and the clean close is skipped, so the next open repairs the file.
  void mark_needs_recovery() noexcept { needs_recovery_.store(true, std::memory_order_release); }
  // Whether a file operation has failed; every later one fails with PreviousIo.
  bool storage_failure() const noexcept { return storage_->io_failed(); }
  // The function told of that failure, as PagedCachedFile::set_failure_callback.
  void set_io_failure_callback(PagedCachedFile::FailureCallback callback) {
    storage_->set_failure_callback(std::move(callback));
  }
  std::uint8_t file_format_version() const noexcept { return file_format_version_; }
  PageNumber region_tracker_page() const;
  DatabaseLayout layout() const;
  DatabaseHeader header() const;
  PagedCachedFile& storage() noexcept { return *storage_; }

 private:
  struct InMemoryState {
    DatabaseHeader header;
    Allocators allocators;
  };

  TransactionalMemory(std::unique_ptr<PagedCachedFile> storage, InMemoryState state, bool needs_recovery);

  static std::uint8_t order_for(std::uint64_t bytes, std::uint32_t page_size);
  PageNumber::ByteRange range_of(PageNumber page) const noexcept {
    return page.address_range(page_size_, region_size_, region_header_bytes_);
  }
  // Corrupted unless the page lies inside the file's current layout.
  StorageResult<void> check_page(PageNumber page) const;
  void publish_layout(const DatabaseLayout& layout) noexcept;

  std::optional<PageNumber> allocate_helper_retry(InMemoryState& state, std::uint8_t order);
  StorageResult<void> grow(InMemoryState& state, std::uint8_t order);
  void free_helper(PageNumber page, PageTrackerPolicy& policy);
  // Whether the block may be freed: inside the file, allocated at its order and not free. A
  // block that is not can only come from a damaged file; that is recorded and refuses commits.
  bool freeable_locked(PageNumber page);
  void record_damage_locked(StorageError error);
  // Copies the 320 header bytes into the write buffer; they reach the file with the next flush.
  static StorageResult<void> write_header_to(PagedCachedFile& storage, const DatabaseHeader& header,
                                             bool include_magic);
  StorageResult<void> write_header(const DatabaseHeader& header) { return write_header_to(*storage_, header, true); }
  StorageResult<void> allocate_region_tracker_page_locked(std::unique_lock<std::mutex>& state_lock);
  void clean_close() noexcept;

  std::unique_ptr<PagedCachedFile> storage_;
  mutable std::mutex state_mutex_;
  InMemoryState state_;
  mutable std::mutex uncommitted_mutex_;
  PageNumberSet uncommitted_pages_;
  std::atomic<bool> needs_recovery_;
  std::atomic<bool> abandoned_{false};
  std::optional<StorageError> damage_;  // under state_mutex_
  bool secondary_slot_corrupted_ = false;
  // Full-region count (high 32 bits) and trailing-region pages (low 32 bits) of the current
  // layout, so that readers can check page numbers without the state mutex.
  std::atomic<std::uint64_t> layout_bounds_;
  const std::uint32_t page_size_;
  const std::uint32_t region_max_data_pages_;
  const std::uint64_t region_size_;
  const std::uint64_t region_header_bytes_;
  const std::uint8_t file_format_version_;
};

}  // namespace pelm
