#include "page_store/page_number_set.h"

#include "util/assert.h"

namespace pelm {

namespace {

bool same(const PageNumber& a, const PageNumber& b) noexcept {
  return a.region == b.region && a.page_index == b.page_index && a.page_order == b.page_order;
}

}  // namespace

std::size_t PageNumberSet::home(PageNumber page) const noexcept {
  // Fibonacci hashing: page numbers of one region are dense, so their bits must be spread.
  const std::uint64_t key = (std::uint64_t{page.region} << 40) ^ (std::uint64_t{page.page_order} << 32) ^
                            std::uint64_t{page.page_index};
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (capacity_ - 1);
}

std::size_t PageNumberSet::find(PageNumber page) const noexcept {
  if (size_ == 0) return kNone;
  for (std::size_t i = home(page);; i = (i + 1) & (capacity_ - 1)) {
    const PageNumber& slot = slots_[i];
    if (is_empty(slot)) return kNone;
    if (same(slot, page)) return i;
  }
}

bool PageNumberSet::insert(PageNumber page) {
  PELM_ASSERT(page.page_order != kEmptyOrder, "page {} has a reserved order", page);
  if (find(page) != kNone) return false;
  if ((size_ + 1) * 4 > capacity_ * 3) rehash(capacity_ == 0 ? kMinCapacity : capacity_ * 2);
  std::size_t i = home(page);
  while (!is_empty(slots_[i])) i = (i + 1) & (capacity_ - 1);
  slots_[i] = page;
  ++size_;
  return true;
}

bool PageNumberSet::erase(PageNumber page) {
  std::size_t hole = find(page);
  if (hole == kNone) return false;
  // Backward shift: pull later members of the probe run into the hole, so that no lookup stops
  // early at a slot that was freed.
  const std::size_t mask = capacity_ - 1;
  for (std::size_t i = (hole + 1) & mask; !is_empty(slots_[i]); i = (i + 1) & mask) {
    const std::size_t want = home(slots_[i]);
    // The member may move to the hole when its home does not lie in (hole, i] cyclically.
    if (((i - want) & mask) >= ((i - hole) & mask)) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole].page_order = kEmptyOrder;
  --size_;
  return true;
}

void PageNumberSet::clear() noexcept {
  if (capacity_ > kKeptCapacity) {
    slots_.reset();
    capacity_ = 0;
  } else {
    for (std::size_t i = 0; i < capacity_; ++i) slots_[i].page_order = kEmptyOrder;
  }
  size_ = 0;
}

void PageNumberSet::rehash(std::size_t capacity) {
  auto old = std::move(slots_);
  const std::size_t old_capacity = capacity_;
  slots_ = std::make_unique<PageNumber[]>(capacity);
  capacity_ = capacity;
  for (std::size_t i = 0; i < capacity; ++i) slots_[i].page_order = kEmptyOrder;
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (is_empty(old[i])) continue;
    std::size_t j = home(old[i]);
    while (!is_empty(slots_[j])) j = (j + 1) & (capacity_ - 1);
    slots_[j] = old[i];
  }
}

}  // namespace pelm
