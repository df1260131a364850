// LRUCache: a second-chance cache keyed by byte offset. Each entry has a recently-used flag that
// readers may set while holding their lock in shared mode; a queue of keys in insertion order
// decides what is evicted: a flagged key loses its flag and goes to the back, the first key found
// without a flag is evicted. The queue may hold stale keys of removed entries; they are skipped,
// and remove() keeps their number bounded.
//
// Not thread-safe by itself: the read cache puts each shard behind a reader-writer lock, the
// write buffer behind a mutex.
//
// Entries live in an open-addressing table (linear probing, backward-shift removal), so a lookup
// is usually one cache miss instead of the bucket-then-node chase of a node-based map. A pointer
// handed out by get() or get_mut() is valid until the next insert, remove, pop or clear.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "util/assert.h"

namespace pelm {

template <class T>
class LRUCache {
 public:
  // Inserting a present key replaces its value and clears its flag; the queue is not touched.
  std::optional<T> insert(std::uint64_t key, T value) {
    PELM_ASSERT(key != kEmpty, "key {} is reserved", key);
    if (Slot* slot = find(key)) {
      T old = std::exchange(slot->value, std::move(value));
      slot->used.store(false, std::memory_order_relaxed);
      return old;
    }
    if ((size_ + 1) * 8 > capacity_ * 7) grow();
    Slot& slot = slots_[probe_free(key)];
    slot.key = key;
    slot.value = std::move(value);
    slot.used.store(false, std::memory_order_relaxed);
    ++size_;
    queue_.push_back(key);
    return std::nullopt;
  }

  // Marks the entry used. Safe under a shared lock: only the atomic flag changes, and only when
  // it is clear, so that readers of a hot page do not keep writing its cache line.
  const T* get(std::uint64_t key) const {
    const Slot* slot = find(key);
    if (slot == nullptr) return nullptr;
    if (!slot->used.load(std::memory_order_relaxed)) slot->used.store(true, std::memory_order_relaxed);
    return &slot->value;
  }

  T* get_mut(std::uint64_t key) {
    Slot* slot = find(key);
    if (slot == nullptr) return nullptr;
    slot->used.store(true, std::memory_order_relaxed);
    return &slot->value;
  }

  bool contains(std::uint64_t key) const { return find(key) != nullptr; }

  std::optional<T> remove(std::uint64_t key) {
    Slot* slot = find(key);
    if (slot == nullptr) return std::nullopt;
    T value = erase(*slot);
    // Keep stale keys bounded: cycle up to two keys from the front.
    if (queue_.size() > 2 * size_) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        const std::uint64_t k = queue_.front();
        queue_.pop_front();
        if (Slot* e = find(k)) {
          e->used.store(false, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
    return value;
  }

  std::optional<std::pair<std::uint64_t, T>> pop_lowest_priority() {
    while (!queue_.empty()) {
      const std::uint64_t key = queue_.front();
      queue_.pop_front();
      Slot* slot = find(key);
      if (slot == nullptr) continue;  // stale
      bool expected = true;
      if (slot->used.compare_exchange_strong(expected, false, std::memory_order_relaxed)) {
        queue_.push_back(key);  // second chance
        continue;
      }
      return std::pair<std::uint64_t, T>{key, erase(*slot)};
    }
    return std::nullopt;
  }

  void clear() {
    slots_.reset();
    capacity_ = 0;
    size_ = 0;
    queue_.clear();
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t queue_len() const noexcept { return queue_.size(); }

  // Visits every entry in the table's own order as (key, value&).
  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].key != kEmpty) f(slots_[i].key, slots_[i].value);
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].key != kEmpty) f(slots_[i].key, static_cast<const T&>(slots_[i].value));
    }
  }

 private:
  // No byte offset reaches 2^64 - 1, so it marks a free slot.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  struct Slot {
    std::uint64_t key = kEmpty;
    T value{};
    mutable std::atomic<bool> used{false};
  };

  // Offsets are multiples of the page size: multiplying spreads them over the high bits.
  std::size_t home(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::size_t next(std::size_t i) const noexcept { return (i + 1) & (capacity_ - 1); }

  Slot* find(std::uint64_t key) const {
    if (capacity_ == 0) return nullptr;
    for (std::size_t i = home(key);; i = next(i)) {
      Slot& slot = slots_[i];
      if (slot.key == key) return &slot;
      if (slot.key == kEmpty) return nullptr;
    }
  }

  std::size_t probe_free(std::uint64_t key) const {
    std::size_t i = home(key);
    while (slots_[i].key != kEmpty) i = next(i);
    return i;
  }

  // Empties the slot and shifts later entries of its probe run back, so that no lookup stops
  // early at the hole.
  T erase(Slot& removed) {
    T value = std::move(removed.value);
    std::size_t hole = static_cast<std::size_t>(&removed - slots_.get());
    for (std::size_t i = next(hole);; i = next(i)) {
      Slot& slot = slots_[i];
      if (slot.key == kEmpty) break;
      // The entry may fill the hole when the hole lies on its probe path (from home to i).
      const std::size_t from_home = (i - home(slot.key)) & (capacity_ - 1);
      const std::size_t from_hole = (i - hole) & (capacity_ - 1);
      if (from_home >= from_hole) {
        move_slot(slot, slots_[hole]);
        hole = i;
      }
    }
    slots_[hole].key = kEmpty;
    slots_[hole].value = T{};
    slots_[hole].used.store(false, std::memory_order_relaxed);
    --size_;
    return value;
  }

  static void move_slot(Slot& from, Slot& to) {
    to.key = from.key;
    to.value = std::move(from.value);
    to.used.store(from.used.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }

  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(capacity));
    const std::size_t old_capacity = std::exchange(capacity_, capacity);
    shift_ = 64 - std::countr_zero(capacity);
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old[i].key != kEmpty) move_slot(old[i], slots_[probe_free(old[i].key)]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_ = 0;  // a power of two, or 0
  int shift_ = 64;
  std::size_t size_ = 0;
  std::deque<std::uint64_t> queue_;
};

}  // namespace pelm
