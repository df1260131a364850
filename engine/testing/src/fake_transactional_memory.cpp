/*
 * Implements the in-memory page store: each allocated block lives in `pages_`, and its buffer is
 * moved out while a writable handle holds it and put back by return_page, so a null buffer marks a
 * checked-out page. Reads and writable fetches share one fault countdown and allocations have
 * another; either fault sets `io_failed_`, and from then on those calls answer PreviousIo. A freed
 * block leaves its number on a per-order LIFO list and its last bytes in `stale_`, so a later
 * allocation of that number gets those bytes back. commit and rollback_uncommitted only clear or
 * drop uncommitted entries, and commit needs every writable handle returned first.
 */
#include "pelm/testing/fake_transactional_memory.h"

#include <algorithm>
#include <cstring>

#include "util/assert.h"

namespace pelm::testing {

namespace {
constexpr std::uint8_t kFreshFill = 0xA5;  // what a never-used block holds
}

std::shared_ptr<FakeTransactionalMemory> FakeTransactionalMemory::create(std::uint32_t page_size) {
  // The size must be a power of two of at least 512; for 4096, 4096 & 4095 is 0.
  PELM_ASSERT(page_size >= 512 && (page_size & (page_size - 1)) == 0, "page size {}", page_size);
  return std::shared_ptr<FakeTransactionalMemory>(new FakeTransactionalMemory(page_size));
}

std::optional<StorageError> FakeTransactionalMemory::take_read_fault() {
  if (io_failed_) return StorageError::previous_io();
  // The countdown runs to the faulting call: after fail_nth_read(3), two calls pass and the third
  // fails.
  if (reads_until_fault_ && --*reads_until_fault_ == 0) {
    reads_until_fault_.reset();
    io_failed_ = true;
    return StorageError::io(IoError::other("injected read failure"));
  }
  return std::nullopt;
}

StorageResult<PageRef> FakeTransactionalMemory::get_page_extended(PageNumber page, PageHint) {
  // A fault is taken before counting, so a failed read does not raise `reads`.
  if (auto fault = take_read_fault()) return std::unexpected(std::move(*fault));
  ++counters_.reads;
  const auto it = pages_.find(page);
  if (it == pages_.end())
    return std::unexpected(StorageError::corrupted(fmt::format("page {} is not allocated", page)));
  PELM_ASSERT(it->second.buffer != nullptr, "page {} is read while a writable handle on it is alive", page);
  return PageRef(page, it->second.buffer);
}

StorageResult<PageMut> FakeTransactionalMemory::get_page_mut(PageNumber page) {
  if (auto fault = take_read_fault()) return std::unexpected(std::move(*fault));
  // A writable fetch spends the read-fault countdown but is counted as `in_place`, not as a read.
  ++counters_.in_place;
  const auto it = pages_.find(page);
  if (it == pages_.end())
    return std::unexpected(StorageError::corrupted(fmt::format("page {} is not allocated", page)));
  Entry& entry = it->second;
  PELM_ASSERT(entry.buffer != nullptr, "page {} is already held writable", page);
  // Only a committed page gets a snapshot, so that return_page can insist it comes back unchanged.
  if (!entry.uncommitted) entry.committed_snapshot = *entry.buffer;
  SharedPageBuffer buffer = std::move(entry.buffer);
  // The null buffer is what marks the page as checked out for reads, checked_out_count and
  // raw_bytes.
  entry.buffer.reset();
  return PageMut(page, WritablePage(shared_from_this(), page.to_le(), std::move(buffer)));
}

PageNumber FakeTransactionalMemory::next_page_number(std::uint8_t order) {
  auto& reusable = free_numbers_[order];
  if (!reusable.empty()) {
    const PageNumber page = reusable.back();
    reusable.pop_back();
    return page;
  }
  // Spread over regions so that packed page numbers stay within their 20-bit fields.
  const std::uint64_t per_region = std::uint64_t{1} << (20 - order);
  // For example, at order 3 a region holds 2^17 blocks, so index 2^17 + 5 becomes region 1, block
  // 5.
  const std::uint64_t n = next_index_[order]++;
  return PageNumber(static_cast<std::uint32_t>(n / per_region), static_cast<std::uint32_t>(n % per_region), order);
}

StorageResult<PageMut> FakeTransactionalMemory::allocate(std::size_t bytes, PageTrackerPolicy& locked_tracker) {
  if (io_failed_) return std::unexpected(StorageError::previous_io());
  if (allocations_until_fault_ && --*allocations_until_fault_ == 0) {
    allocations_until_fault_.reset();
    io_failed_ = true;
    return std::unexpected(StorageError::io(IoError::other("injected allocation failure")));
  }
  // Sizes round up to whole pages and then to a power of two: with 4096-byte pages, 0 bytes gives
  // 1 page at order 0, and 4097 bytes gives 2 pages at order 1.
  const std::uint64_t pages = std::max<std::uint64_t>(1, (bytes + page_size_ - 1) / page_size_);
  std::uint8_t order = 0;
  while ((std::uint64_t{1} << order) < pages) ++order;
  PELM_ASSERT(order <= 20, "allocation of {} bytes", bytes);

  const PageNumber page = next_page_number(order);
  auto buffer = std::make_shared<RawPageBytes>(std::size_t{page_size_} << order, stale_fresh_blocks_ ? kFreshFill : 0);
  // Stale bytes are copied only when stale blocks are on, but the entry is erased either way so
  // old bytes never reach a later allocation.
  if (auto stale = stale_.find(page); stale != stale_.end()) {
    if (stale_fresh_blocks_) std::memcpy(buffer->data(), stale->second.data(), buffer->size());
    stale_.erase(stale);
  }
  // The entry starts with no buffer because the new block goes out writable, and return_page
  // installs it later.
  pages_[page] = Entry{nullptr, true, std::nullopt};
  locked_tracker.insert(page);
  ++counters_.allocations;
  return PageMut(page, WritablePage(shared_from_this(), page.to_le(), std::move(buffer)));
}

bool FakeTransactionalMemory::uncommitted(PageNumber page) const {
  const auto it = pages_.find(page);
  return it != pages_.end() && it->second.uncommitted;
}

void FakeTransactionalMemory::free_block(PageNumber page) {
  const auto it = pages_.find(page);
  PELM_ASSERT(it != pages_.end(), "free of page {}, which is not allocated", page);
  // A block freed while checked out has no buffer here, so no stale bytes are kept and return_page
  // later drops its write.
  if (it->second.buffer) stale_[page] = *it->second.buffer;
  pages_.erase(it);
  free_numbers_[page.page_order].push_back(page);
}

void FakeTransactionalMemory::free(PageNumber page, PageTrackerPolicy& locked_tracker) {
  // Freeing a committed page at once would pull it from under the readers of its snapshot.
  PELM_ASSERT(uncommitted(page), "immediate free of page {}, which is not uncommitted", page);
  locked_tracker.remove(page);
  ++counters_.frees;
  free_block(page);
}

bool FakeTransactionalMemory::free_if_uncommitted(PageNumber page, PageTrackerPolicy& locked_tracker) {
  if (!uncommitted(page)) return false;
  free(page, locked_tracker);
  return true;
}

void FakeTransactionalMemory::mark_page_allocated(PageNumber page) { marked_.insert(page); }

void FakeTransactionalMemory::return_page(std::uint64_t offset, SharedPageBuffer buffer) noexcept {
  const PageNumber page = PageNumber::from_le(offset);
  const auto it = pages_.find(page);
  if (it == pages_.end()) return;  // freed while held: its write is cancelled
  Entry& entry = it->second;
  PELM_ASSERT(entry.buffer == nullptr, "page {} returned twice", page);
  if (entry.committed_snapshot) {
    // The returned bytes are compared with the snapshot taken at get_page_mut.
    PELM_ASSERT(*entry.committed_snapshot == *buffer, "committed page {} was changed in place", page);
    entry.committed_snapshot.reset();
  }
  entry.buffer = std::move(buffer);
}

void FakeTransactionalMemory::commit() {
  PELM_ASSERT(checked_out_count() == 0, "commit while {} pages are held writable", checked_out_count());
  for (auto& [page, entry] : pages_) entry.uncommitted = false;
}

void FakeTransactionalMemory::rollback_uncommitted() {
  // Pages are gathered first because free_block erases from `pages_`, which would break this loop.
  std::vector<PageNumber> doomed;
  for (const auto& [page, entry] : pages_) {
    if (entry.uncommitted) doomed.push_back(page);
  }
  for (const PageNumber page : doomed) free_block(page);
}

void FakeTransactionalMemory::release_committed(const std::vector<PageNumber>& pages) {
  for (const PageNumber page : pages) {
    PELM_ASSERT(is_allocated(page) && !uncommitted(page), "release of page {}, which is not committed", page);
    free_block(page);
  }
}

void FakeTransactionalMemory::fail_nth_read(std::uint64_t n) {
  PELM_ASSERT(n > 0);
  reads_until_fault_ = n;
}

void FakeTransactionalMemory::fail_nth_allocation(std::uint64_t n) {
  PELM_ASSERT(n > 0);
  allocations_until_fault_ = n;
}

std::vector<PageNumber> FakeTransactionalMemory::allocated_pages() const {
  std::vector<PageNumber> out;
  out.reserve(pages_.size());
  for (const auto& [page, entry] : pages_) out.push_back(page);
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t FakeTransactionalMemory::checked_out_count() const {
  return static_cast<std::size_t>(
      std::count_if(pages_.begin(), pages_.end(), [](const auto& kv) { return kv.second.buffer == nullptr; }));
}

RawPageBytes& FakeTransactionalMemory::raw_bytes(PageNumber page) {
  const auto it = pages_.find(page);
  PELM_ASSERT(it != pages_.end() && it->second.buffer != nullptr, "raw access to page {}", page);
  // Every buffer of the fake was made by allocate() as RawPageBytes.
  return static_cast<RawPageBytes&>(*it->second.buffer);
}

}  // namespace pelm::testing
