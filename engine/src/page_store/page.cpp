/*
 * Implements the write side of page handles and the transaction page tracker: a WritablePage gives
 * its buffer back to its owner at most once, when it is reassigned or destroyed, and a
 * PageTrackerPolicy records allocated pages only while its kind is Track.
 */
#include "page_store/page.h"

#include "util/assert.h"

namespace pelm {

WritablePage::WritablePage(std::shared_ptr<WritablePageOwner> owner, std::uint64_t offset,
                           SharedPageBuffer buffer) noexcept
    : owner_(std::move(owner)), offset_(offset), buffer_(std::move(buffer)) {
  PELM_ASSERT(buffer_ != nullptr);
}

WritablePage::WritablePage(WritablePage&& other) noexcept
    : owner_(std::move(other.owner_)), offset_(other.offset_), buffer_(std::move(other.buffer_)) {}

WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    // The page's own buffer goes back to its owner before the other's is taken over; without this
    // it would be dropped unreturned.
    release();
    owner_ = std::move(other.owner_);
    offset_ = other.offset_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

WritablePage::~WritablePage() { release(); }

void WritablePage::release() noexcept {
  // A moved-from page has no buffer and a detached one no owner, so neither calls return_page;
  // both fields are reset either way.
  if (buffer_ && owner_) owner_->return_page(offset_, std::move(buffer_));
  buffer_.reset();
  owner_.reset();
}

std::span<std::uint8_t> WritablePage::mem_mut() {
  // Any other holder of the same buffer raises the count above one, and a write here would then be
  // seen through it.
  PELM_ASSERT(buffer_.use_count() == 1, "page at offset {} is shared and cannot be written", offset_);
  return {buffer_->data(), buffer_->size()};
}

void PageTrackerPolicy::insert(PageNumber page) {
  switch (kind_) {
    case Kind::Ignore: return;
    case Kind::Closed: PELM_FATAL("Page tracker is closed");
    case Kind::Track: {
      const bool inserted = pages_.insert(page).second;
      PELM_ASSERT(inserted, "page {} is already tracked", page);
      return;
    }
  }
}

void PageTrackerPolicy::remove(PageNumber page) {
  switch (kind_) {
    case Kind::Ignore: return;
    case Kind::Closed: PELM_FATAL("Page tracker is closed");
    case Kind::Track: {
      const bool removed = pages_.erase(page) == 1;
      PELM_ASSERT(removed, "page {} is not tracked", page);
      return;
    }
  }
}

void PageTrackerPolicy::close() {
  if (kind_ == Kind::Closed) PELM_FATAL("Page tracker is closed");
  kind_ = Kind::Closed;
  pages_.clear();
}

bool PageTrackerPolicy::is_empty() const noexcept { return kind_ != Kind::Track || pages_.empty(); }

}  // namespace pelm
