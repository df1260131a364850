// PageNumberSet: a set of page numbers in one open-addressing table (linear probing,
// backward-shift removal), so that a membership test is usually one cache miss. The page store
// asks it on every level of every tree edit whether a page was written in this transaction.
//
// Not thread-safe by itself.
#pragma once

#include <cstdint>
#include <memory>

#include "page_store/page_number.h"

namespace pelm {

class PageNumberSet {
 public:
  PageNumberSet() = default;
  PageNumberSet(PageNumberSet&&) noexcept = default;
  PageNumberSet& operator=(PageNumberSet&&) noexcept = default;

  // False when the page was already present.
  bool insert(PageNumber page);
  // False when the page was absent.
  bool erase(PageNumber page);
  bool contains(PageNumber page) const noexcept { return find(page) != kNone; }
  // Empties the set; a large table is released so that later small sets stay cheap to clear.
  void clear() noexcept;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Visits every page in the table's own order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (!is_empty(slots_[i])) f(slots_[i]);
    }
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  static constexpr std::size_t kMinCapacity = 64;
  static constexpr std::size_t kKeptCapacity = 4096;  // the largest table clear() keeps
  // No block has this order, so it marks a free slot.
  static constexpr std::uint8_t kEmptyOrder = 0xFF;

  static bool is_empty(const PageNumber& slot) noexcept { return slot.page_order == kEmptyOrder; }
  std::size_t home(PageNumber page) const noexcept;
  std::size_t find(PageNumber page) const noexcept;
  void rehash(std::size_t capacity);

  std::unique_ptr<PageNumber[]> slots_;
  std::size_t capacity_ = 0;  // zero or a power of two
  std::size_t size_ = 0;
};

}  // namespace pelm
