// PageStore: what the B-tree layer uses of the page store of one database. The real store is
// TransactionalMemory; tests of the tree layer may substitute a fake. Trees hold it by
// std::shared_ptr.
//
// Thread safety: page reads may run on any thread at once; allocation and freeing come from the
// single write transaction (the store serialises them internally).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "page_store/page.h"
#include "page_store/page_number.h"
#include "pelm/error.h"
#include "pelm/function_ref.h"

namespace pelm {

class PageStore {
 public:
  virtual ~PageStore() = default;

  // The page size P in bytes, a power of two (4096 for every database of this program).
  virtual std::uint32_t page_size() const noexcept = 0;

  // A read-only view of the page's page_size << order bytes. With PageHint::None the write
  // buffer is consulted first, so a page written earlier in the running write transaction is
  // read with its current bytes. Fails with Io, PreviousIo after an earlier I/O failure, or
  // Corrupted for a page number that lies outside the file.
  virtual StorageResult<PageRef> get_page_extended(PageNumber page, PageHint hint) = 0;
  StorageResult<PageRef> get_page(PageNumber page) { return get_page_extended(page, PageHint::None); }

  // The same read, for a caller that only looks at the bytes: `visit` gets them for the length of
  // the call. The store may run it under a page-cache lock without making a page handle, so
  // `visit` must be short, take no engine lock and keep no view of the bytes.
  using PageBytesVisitor = detail::FunctionRef<void(std::span<const std::uint8_t>)>;
  virtual StorageResult<void> visit_page(PageNumber page, PageHint hint, PageBytesVisitor visit) {
    auto ref = get_page_extended(page, hint);
    if (!ref) return std::unexpected(std::move(ref.error()));
    visit(ref->memory());
    return {};
  }

  // A writable page over the current bytes of an existing (uncommitted) page. The caller must
  // have released its own read-only handles on the page.
  virtual StorageResult<PageMut> get_page_mut(PageNumber page) = 0;

  // A new block of page_size << order bytes, order the smallest with (page_size << order) >=
  // bytes, recorded in the caller's tracker (whose mutex the caller holds). Do not rely on bytes
  // you did not write: a block still held by the page cache comes back with its old bytes.
  virtual StorageResult<PageMut> allocate(std::size_t bytes, PageTrackerPolicy& locked_tracker) = 0;

  // True when the page was allocated since the last commit: invisible to every reader, so it may
  // be edited in place or freed at once.
  virtual bool uncommitted(PageNumber page) const = 0;

  // Frees the block at once: out of the uncommitted set and the tracker, back to its region's
  // allocator, its cached copy dropped and its pending write cancelled. Buffers handed out
  // earlier stay readable.
  virtual void free(PageNumber page, PageTrackerPolicy& locked_tracker) = 0;

  // When the page is uncommitted, frees it as free() does and answers true; otherwise changes
  // nothing and answers false (the caller then records it on its freed-pages list).
  virtual bool free_if_uncommitted(PageNumber page, PageTrackerPolicy& locked_tracker) = 0;

  // During repair: records the block as allocated while the allocator state is rebuilt.
  virtual void mark_page_allocated(PageNumber page) = 0;
};

}  // namespace pelm
