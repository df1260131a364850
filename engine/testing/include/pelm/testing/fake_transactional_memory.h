// FakeTransactionalMemory: an in-memory page store for tests of the tree layer and the layers
// above it. It keeps the rules of the real store strictly enough to catch a tree that breaks them:
//   - a page is never read while a writable handle on it is alive (fatal);
//   - a writable handle is never checked out twice, and writes into a shared buffer are fatal;
//   - a committed page handed out writable must come back unchanged (fatal otherwise);
//   - reading a page that is not allocated answers Corrupted;
//   - fresh blocks come back with stale bytes, so nothing may rely on zeros it did not write.
// It can inject faults (the Nth read or allocation fails with an I/O error, and every later call
// then reports PreviousIo) and counts what the tree did, so tests can tell which path ran.
// Not thread-safe beyond what one test thread needs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "page_store/page_store.h"

namespace pelm::testing {

// The bytes of a page of the fake: a page buffer that tests may also copy into and compare with
// plain byte vectors.
class RawPageBytes : public PageBuffer {
 public:
  using PageBuffer::PageBuffer;
  operator std::vector<std::uint8_t>() const { return {begin(), end()}; }  // NOLINT: implicit
  friend bool operator==(const RawPageBytes& a, const std::vector<std::uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

class FakeTransactionalMemory final : public PageStore,
                                      public WritablePageOwner,
                                      public std::enable_shared_from_this<FakeTransactionalMemory> {
 public:
  struct Counters {
    std::uint64_t reads = 0;        // get_page_extended
    std::uint64_t allocations = 0;  // allocate
    std::uint64_t frees = 0;        // free, and free_if_uncommitted answering true
    std::uint64_t in_place = 0;     // get_page_mut: each is an edit of an existing page
    friend bool operator==(const Counters&, const Counters&) = default;
  };

  static std::shared_ptr<FakeTransactionalMemory> create(std::uint32_t page_size = 4096);

  // PageStore
  std::uint32_t page_size() const noexcept override { return page_size_; }
  StorageResult<PageRef> get_page_extended(PageNumber page, PageHint hint) override;
  StorageResult<PageMut> get_page_mut(PageNumber page) override;
  StorageResult<PageMut> allocate(std::size_t bytes, PageTrackerPolicy& locked_tracker) override;
  bool uncommitted(PageNumber page) const override;
  void free(PageNumber page, PageTrackerPolicy& locked_tracker) override;
  bool free_if_uncommitted(PageNumber page, PageTrackerPolicy& locked_tracker) override;
  void mark_page_allocated(PageNumber page) override;

  // WritablePageOwner
  void return_page(std::uint64_t offset, SharedPageBuffer buffer) noexcept override;

  // Every uncommitted page becomes committed. No writable handle may be alive.
  void commit();
  // Frees every page allocated since the last commit (an abort).
  void rollback_uncommitted();
  // Frees committed pages that a transaction released (its freed-pages list), after its commit.
  void release_committed(const std::vector<PageNumber>& pages);

  // Fault injection: the nth read (1 = the next one) or allocation from now on fails with an
  // I/O error; every later read, writable fetch or allocation then fails with PreviousIo.
  // Writable fetches count as reads.
  void fail_nth_read(std::uint64_t n);
  void fail_nth_allocation(std::uint64_t n);
  bool io_failed() const { return io_failed_; }

  const Counters& counters() const { return counters_; }
  void reset_counters() { counters_ = {}; }
  // Every allocated block, committed or not.
  std::vector<PageNumber> allocated_pages() const;
  std::size_t allocated_count() const { return pages_.size(); }
  bool is_allocated(PageNumber page) const { return pages_.contains(page); }
  std::size_t checked_out_count() const;
  // Pages recorded by mark_page_allocated.
  const std::unordered_set<PageNumber>& marked_pages() const { return marked_; }
  // Stale bytes of fresh blocks (default on): off gives zeroed blocks.
  void set_stale_fresh_blocks(bool on) { stale_fresh_blocks_ = on; }

  // Direct access for tests that damage a page. The page must be allocated and not checked out.
  RawPageBytes& raw_bytes(PageNumber page);

 private:
  struct Entry {
    SharedPageBuffer buffer;  // null while checked out
    bool uncommitted = true;
    std::optional<PageBuffer> committed_snapshot;  // while a committed page is out
  };

  explicit FakeTransactionalMemory(std::uint32_t page_size) : page_size_(page_size) {}
  std::optional<StorageError> take_read_fault();
  PageNumber next_page_number(std::uint8_t order);
  void free_block(PageNumber page);

  std::uint32_t page_size_;
  std::unordered_map<PageNumber, Entry> pages_;
  std::map<std::uint8_t, std::vector<PageNumber>> free_numbers_;  // per order, reused LIFO
  std::map<std::uint8_t, std::uint64_t> next_index_;              // per order
  std::unordered_map<PageNumber, PageBuffer> stale_;              // bytes of freed blocks
  std::unordered_set<PageNumber> marked_;
  Counters counters_;
  std::optional<std::uint64_t> reads_until_fault_;
  std::optional<std::uint64_t> allocations_until_fault_;
  bool io_failed_ = false;
  bool stale_fresh_blocks_ = true;
};

}  // namespace pelm::testing
