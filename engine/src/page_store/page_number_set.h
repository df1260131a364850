// PageNumberSet: a set of page numbers in one open-addressing table (OpenTable), so that a
// membership test is usually one cache miss. The page store
// asks it on every level of every tree edit whether a page was written in this transaction.
//
// Not thread-safe by itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "page_store/open_table.h"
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
  bool contains(PageNumber page) const noexcept { return table_.find(page) != nullptr; }
  // Empties the set; a large table is released so that later small sets stay cheap to clear.
  void clear() noexcept { table_.clear(kKeptCapacity); }

  std::size_t size() const noexcept { return table_.size(); }
  bool empty() const noexcept { return table_.size() == 0; }

  // Visits every page in the table's own order.
  template <class F>
  void for_each(F&& f) const {
    table_.for_each([&](const PageNumber& page) { f(page); });
  }

 private:
  static constexpr std::size_t kKeptCapacity = 4096;  // the largest table clear() keeps

  struct Policy {
    using Key = PageNumber;
    using Slot = PageNumber;
    static constexpr std::size_t kMinCapacity = 64;
    static constexpr std::size_t kLoadNumerator = 3;  // at most 3/4 full
    static constexpr std::size_t kLoadDenominator = 4;
    static constexpr bool kSlotsStartEmpty = false;
    // No block has this order, so it marks a free slot.
    static constexpr std::uint8_t kEmptyOrder = 0xFF;

    // Fibonacci hashing: page numbers of one region are dense, so their bits must be spread.
    static std::size_t home(const PageNumber& page, std::size_t capacity, int /*bits*/) noexcept {
      const std::uint64_t key =
          (std::uint64_t{page.region} << 40) ^ (std::uint64_t{page.page_order} << 32) ^ std::uint64_t{page.page_index};
      return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
    }
    static const PageNumber& key_of(const PageNumber& slot) noexcept { return slot; }
    static bool same(const PageNumber& a, const PageNumber& b) noexcept {
      return a.region == b.region && a.page_index == b.page_index && a.page_order == b.page_order;
    }
    static bool is_empty(const PageNumber& slot) noexcept { return slot.page_order == kEmptyOrder; }
    static void make_empty(PageNumber& slot) noexcept { slot.page_order = kEmptyOrder; }
    static void move(PageNumber& from, PageNumber& to) noexcept { to = from; }
  };

  OpenTable<Policy> table_;
};

}  // namespace pelm
