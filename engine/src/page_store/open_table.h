// OpenTable: the open-addressing core shared by the page cache's maps (LRUCache) and the set of
// uncommitted pages (PageNumberSet). Slots live in one array of a power-of-two size; a key is
// looked for from its home slot onwards (linear probing), removal shifts the later entries of
// the probe run back instead of leaving tombstones, and the array doubles before the load limit
// is passed. A lookup is therefore usually one cache miss.
//
// The policy says what a slot holds:
//   using Key; using Slot;
//   static constexpr std::size_t kMinCapacity;                  // the first array's size
//   static constexpr std::size_t kLoadNumerator, kLoadDenominator;  // the load limit
//   static constexpr bool kSlotsStartEmpty;                      // a value-initialised slot is empty
//   static std::size_t home(const Key&, std::size_t capacity, int bits);  // in [0, capacity = 2^bits)
//   static const Key& key_of(const Slot&);  static bool same(const Key&, const Key&);
//   static bool is_empty(const Slot&);  static void make_empty(Slot&);
//   static void move(Slot& from, Slot& to);                     // `from` is then overwritten or emptied
//
// Not thread-safe by itself. A slot pointer is valid until the next claim, erase or clear.
#pragma once

#include <bit>
#include <cstddef>
#include <memory>
#include <utility>

namespace pelm {

template <class Policy>
class OpenTable {
 public:
  using Key = typename Policy::Key;
  using Slot = typename Policy::Slot;

  OpenTable() = default;
  OpenTable(OpenTable&&) noexcept = default;
  OpenTable& operator=(OpenTable&&) noexcept = default;

  Slot* find(const Key& key) const noexcept {
    if (size_ == 0) return nullptr;
    for (std::size_t i = Policy::home(key, capacity_, bits_);; i = next(i)) {
      Slot& slot = slots_[i];
      if (Policy::is_empty(slot)) return nullptr;
      if (Policy::same(Policy::key_of(slot), key)) return &slot;
    }
  }

  // The free slot a key that is not present goes to, growing the array first when one more
  // entry would pass the load limit. The caller fills the slot; it then counts as an entry.
  Slot& claim(const Key& key) {
    if ((size_ + 1) * Policy::kLoadDenominator > capacity_ * Policy::kLoadNumerator) {
      rehash(capacity_ == 0 ? Policy::kMinCapacity : capacity_ * 2);
    }
    ++size_;
    return slots_[probe_free(key)];
  }

  // Empties an entry's slot; later members of its probe run move back so that no lookup stops
  // early at the hole.
  void erase(Slot& removed) noexcept {
    std::size_t hole = static_cast<std::size_t>(&removed - slots_.get());
    for (std::size_t i = next(hole); !Policy::is_empty(slots_[i]); i = next(i)) {
      // The entry may fill the hole when the hole lies on its probe path (from its home to i).
      const std::size_t from_home = (i - Policy::home(Policy::key_of(slots_[i]), capacity_, bits_)) & (capacity_ - 1);
      const std::size_t from_hole = (i - hole) & (capacity_ - 1);
      if (from_home >= from_hole) {
        Policy::move(slots_[i], slots_[hole]);
        hole = i;
      }
    }
    Policy::make_empty(slots_[hole]);
    --size_;
  }

  // Removes every entry; an array larger than `keep_capacity` is released.
  void clear(std::size_t keep_capacity = 0) noexcept {
    if (capacity_ > keep_capacity) {
      slots_.reset();
      capacity_ = 0;
      bits_ = 0;
    } else {
      for (std::size_t i = 0; i < capacity_; ++i) Policy::make_empty(slots_[i]);
    }
    size_ = 0;
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Visits every entry's slot in the array's own order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (!Policy::is_empty(slots_[i])) f(slots_[i]);
    }
  }

 private:
  std::size_t next(std::size_t i) const noexcept { return (i + 1) & (capacity_ - 1); }

  std::size_t probe_free(const Key& key) const noexcept {
    std::size_t i = Policy::home(key, capacity_, bits_);
    while (!Policy::is_empty(slots_[i])) i = next(i);
    return i;
  }

  void rehash(std::size_t capacity) {
    std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(capacity));
    const std::size_t old_capacity = std::exchange(capacity_, capacity);
    bits_ = std::countr_zero(capacity);
    if constexpr (!Policy::kSlotsStartEmpty) {
      for (std::size_t i = 0; i < capacity; ++i) Policy::make_empty(slots_[i]);
    }
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (!Policy::is_empty(old[i])) Policy::move(old[i], slots_[probe_free(Policy::key_of(old[i]))]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_ = 0;  // zero or a power of two
  int bits_ = 0;              // log2 of the capacity
  std::size_t size_ = 0;
};

}  // namespace pelm
