// Page handles and the per-transaction page bookkeeping that trees share with the page store.
//
// PageRef: a shared, read-only page (its PageNumber and an immutable buffer). Copies share the
// buffer by atomic reference count and may be released on any thread.
// WritablePage / PageMut: an exclusively held page buffer, checked out of its owner (the write
// buffer of the page cache) and handed back, with every change, when dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "page_store/page_memory.h"
#include "page_store/page_number.h"
#include "util/locked.h"

namespace pelm {

// Which read path a page read takes.
enum class PageHint : std::uint8_t {
  None = 0,   // consult the write buffer first
  Clean = 1,  // the caller knows the page is committed and clean: skip the write buffer
};

// The bytes of one page, shared between the caches and page handles. PageBuffer(n) leaves its
// bytes unset; PageBuffer(n, 0) zeroes them.
using PageBuffer = std::vector<std::uint8_t, PageAllocator<std::uint8_t>>;
using SharedPageBuffer = std::shared_ptr<PageBuffer>;

// The holder a WritablePage returns its buffer to.
class WritablePageOwner {
 public:
  virtual ~WritablePageOwner() = default;
  virtual void return_page(std::uint64_t offset, SharedPageBuffer buffer) noexcept = 0;
};

class WritablePage {
 public:
  // A null owner makes a detached page whose buffer is simply dropped.
  WritablePage(std::shared_ptr<WritablePageOwner> owner, std::uint64_t offset, SharedPageBuffer buffer) noexcept;
  WritablePage(WritablePage&& other) noexcept;
  WritablePage& operator=(WritablePage&& other) noexcept;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  ~WritablePage();

  std::uint64_t offset() const noexcept { return offset_; }
  std::span<const std::uint8_t> mem() const noexcept { return {buffer_->data(), buffer_->size()}; }
  // Writing requires that no other holder shares the buffer (a fatal assertion otherwise).
  std::span<std::uint8_t> mem_mut();

 private:
  void release() noexcept;
  std::shared_ptr<WritablePageOwner> owner_;
  std::uint64_t offset_;
  SharedPageBuffer buffer_;
};

class PageRef {
 public:
  PageRef(PageNumber page, std::shared_ptr<const PageBuffer> buffer) noexcept
      : page_(page), buffer_(std::move(buffer)) {}

  PageNumber page_number() const noexcept { return page_; }
  std::span<const std::uint8_t> memory() const noexcept { return {buffer_->data(), buffer_->size()}; }

 private:
  PageNumber page_;
  std::shared_ptr<const PageBuffer> buffer_;
};

class PageMut {
 public:
  PageMut(PageNumber page, WritablePage mem) noexcept : page_(page), mem_(std::move(mem)) {}

  PageNumber page_number() const noexcept { return page_; }
  std::span<const std::uint8_t> memory() const noexcept { return mem_.mem(); }
  std::span<std::uint8_t> memory_mut() { return mem_.mem_mut(); }

 private:
  PageNumber page_;
  WritablePage mem_;
};

// The record of the pages one write transaction allocated.
class PageTrackerPolicy {
 public:
  enum class Kind : std::uint8_t { Ignore, Track, Closed };

  static PageTrackerPolicy ignore() { return PageTrackerPolicy(Kind::Ignore); }
  static PageTrackerPolicy track() { return PageTrackerPolicy(Kind::Track); }

  Kind kind() const noexcept { return kind_; }
  // Track inserts (a page already present is fatal); Closed is fatal ("Page tracker is closed");
  // Ignore does nothing.
  void insert(PageNumber page);
  // Track removes (a page not present is fatal); Closed is fatal; Ignore does nothing.
  void remove(PageNumber page);
  // Becomes Closed and discards the recorded set; closing a Closed policy is fatal.
  void close();
  // True for Ignore, for Closed and for Track with nothing recorded.
  bool is_empty() const noexcept;
  // The recorded pages (empty unless Track).
  const std::unordered_set<PageNumber>& pages() const noexcept { return pages_; }

 private:
  explicit PageTrackerPolicy(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::unordered_set<PageNumber> pages_;
};

// Shared by every tree of one namespace of a write transaction: committed pages that a tree
// operation took out of a tree, released after the commit once no reader can see them.
using FreedPagesList = util::Locked<std::vector<PageNumber>>;
// Shared by every tree and builder of one write transaction; locked around each allocation and
// each immediate free.
using AllocatedPagesTracker = util::Locked<PageTrackerPolicy>;

}  // namespace pelm
