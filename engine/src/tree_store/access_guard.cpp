/*
 * Implements RawAccessGuard as a variant whose alternative index matches EitherPageKind, plus a
 * removal record that only remove_on_drop sets. The destructor and move-assignment both go through
 * release. release carries out any deferred leaf removal, then drops the storage and the
 * guard-count registrations. A moved-from guard is emptied so that it releases nothing.
 * WritableValueGuard is a bounds-checked window onto one value inside a writable page.
 */
#include "tree_store/access_guard.h"

#include <exception>

#include "tree_store/leaf_page.h"
#include "util/assert.h"

namespace pelm {

RawAccessGuard::RawAccessGuard(Storage storage, ByteRange range, std::optional<Removal> removal)
    : storage_(std::move(storage)), range_(range), removal_(removal) {
  // bytes() slices memory() with this range, so the range is checked once here against the held
  // bytes.
  PELM_ASSERT(range_.start <= range_.end && range_.end <= memory().size(), "guard range {}..{} outside {} bytes",
              range_.start, range_.end, memory().size());
}

RawAccessGuard RawAccessGuard::read_only(PageRef page, ByteRange range) {
  return RawAccessGuard(Storage(std::in_place_index<0>, std::move(page)), range, std::nullopt);
}

RawAccessGuard RawAccessGuard::owned(std::vector<std::uint8_t> bytes) {
  const ByteRange range{0, bytes.size()};
  return RawAccessGuard(Storage(std::in_place_index<2>, std::move(bytes)), range, std::nullopt);
}

RawAccessGuard RawAccessGuard::shared_memory(PageRef freed_page, ByteRange range) {
  return RawAccessGuard(Storage(std::in_place_index<3>, SharedMemory{std::move(freed_page)}), range, std::nullopt);
}

RawAccessGuard RawAccessGuard::remove_on_drop(PageMut page, ByteRange range, std::size_t position, Width key_width,
                                              Width value_width) {
  return RawAccessGuard(Storage(std::in_place_index<1>, std::move(page)), range,
                        Removal{position, key_width, value_width});
}

RawAccessGuard::RawAccessGuard(RawAccessGuard&& other) noexcept
    : registrations_(std::move(other.registrations_)),
      storage_(std::move(other.storage_)),
      range_(other.range_),
      removal_(other.removal_) {
  // A moved std::optional still holds a (moved-from) value. The source is reset explicitly so its
  // destructor does not run the removal a second time.
  other.storage_.reset();
  other.removal_.reset();
}

RawAccessGuard& RawAccessGuard::operator=(RawAccessGuard&& other) noexcept {
  if (this != &other) {
    // The current guard is released first, so its pending removal happens before the other guard's
    // storage is taken over.
    release();
    storage_ = std::move(other.storage_);
    range_ = other.range_;
    removal_ = other.removal_;
    registrations_ = std::move(other.registrations_);
    other.storage_.reset();
    other.removal_.reset();
  }
  return *this;
}

RawAccessGuard::~RawAccessGuard() { release(); }

void RawAccessGuard::release() noexcept {
  // The removal is skipped while an exception unwinds, so the pair then stays in the leaf instead
  // of the leaf being changed by a failing operation.
  if (removal_ && storage_ && std::uncaught_exceptions() == 0) {
    // Only remove_on_drop makes a removal, and it always holds the leaf writable.
    auto& page = std::get<PageMut>(*storage_);
    LeafMutator(page.memory_mut(), removal_->key_width, removal_->value_width).remove(removal_->position);
  }
  removal_.reset();
  storage_.reset();
  registrations_.clear();
}

ByteView RawAccessGuard::memory() const {
  PELM_ASSERT(storage_.has_value(), "use of a released guard");
  switch (storage_->index()) {
    case 0: return std::get<0>(*storage_).memory();
    case 1: return std::get<1>(*storage_).memory();
    case 2: {
      const auto& bytes = std::get<2>(*storage_);
      return {bytes.data(), bytes.size()};
    }
    default: return std::get<3>(*storage_).page.memory();
  }
}

ByteView RawAccessGuard::bytes() const { return memory().subspan(range_.start, range_.size()); }

EitherPageKind RawAccessGuard::kind() const {
  PELM_ASSERT(storage_.has_value(), "use of a released guard");
  // The cast works because the variant's alternatives are declared in EitherPageKind's order:
  // PageRef 0, PageMut 1, byte vector 2, SharedMemory 3.
  return static_cast<EitherPageKind>(storage_->index());
}

std::optional<PageNumber> RawAccessGuard::page_number() const {
  if (!storage_) return std::nullopt;
  switch (storage_->index()) {
    case 0: return std::get<0>(*storage_).page_number();
    case 1: return std::get<1>(*storage_).page_number();
    case 3: return std::get<3>(*storage_).page.page_number();
    // Owned copies lie in no page, and a released guard has no storage, so both give nullopt.
    default: return std::nullopt;
  }
}

void RawAccessGuard::register_in(std::shared_ptr<GuardCount> count) { registrations_.add(std::move(count)); }

WritableValueGuard::WritableValueGuard(PageMut page, std::size_t offset, std::size_t length)
    : page_(std::move(page)), offset_(offset), length_(length) {
  // bytes() and bytes_mut() slice with offset and length without further checks, so the window is
  // checked once here.
  PELM_ASSERT(offset + length <= page_.memory().size(), "reserved value outside its page");
}

MutableByteView WritableValueGuard::bytes_mut() { return page_.memory_mut().subspan(offset_, length_); }

ByteView WritableValueGuard::bytes() const { return page_.memory().subspan(offset_, length_); }

}  // namespace pelm
