// LRUCache: a second-chance cache keyed by byte offset. Each entry has a recently-used flag that
// readers may set while holding their lock in shared mode; a queue of keys in insertion order
// decides what is evicted: a flagged key loses its flag and goes to the back, the first key found
// without a flag is evicted. The queue may hold stale keys of removed entries; they are skipped,
// and remove() keeps their number bounded.
//
// Not thread-safe by itself: the read cache puts each shard behind a reader-writer lock, the
// write buffer behind a mutex.
//
// Entries live in an open-addressing table (OpenTable), so a lookup is usually one cache miss
// instead of the bucket-then-node chase of a node-based map. A pointer handed out by get() or
// get_mut() is valid until the next insert, remove, pop or clear.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "page_store/open_table.h"
#include "util/assert.h"

namespace pelm {

template <class T>
class LRUCache {
 public:
  // Inserting a present key replaces its value and clears its flag; the queue is not touched.
  std::optional<T> insert(std::uint64_t key, T value) {
    PELM_ASSERT(key != kEmpty, "key {} is reserved", key);
    if (Slot* slot = table_.find(key)) {
      T old = std::exchange(slot->value, std::move(value));
      slot->used.store(false, std::memory_order_relaxed);
      return old;
    }
    Slot& slot = table_.claim(key);
    slot.key = key;
    slot.value = std::move(value);
    slot.used.store(false, std::memory_order_relaxed);
    queue_.push_back(key);
    return std::nullopt;
  }

  // Marks the entry used. Safe under a shared lock: only the atomic flag changes, and only when
  // it is clear, so that readers of a hot page do not keep writing its cache line.
  const T* get(std::uint64_t key) const {
    const Slot* slot = table_.find(key);
    if (slot == nullptr) return nullptr;
    if (!slot->used.load(std::memory_order_relaxed)) slot->used.store(true, std::memory_order_relaxed);
    return &slot->value;
  }

  T* get_mut(std::uint64_t key) {
    Slot* slot = table_.find(key);
    if (slot == nullptr) return nullptr;
    slot->used.store(true, std::memory_order_relaxed);
    return &slot->value;
  }

  bool contains(std::uint64_t key) const { return table_.find(key) != nullptr; }

  std::optional<T> remove(std::uint64_t key) {
    Slot* slot = table_.find(key);
    if (slot == nullptr) return std::nullopt;
    T value = erase(*slot);
    // Keep stale keys bounded: cycle up to two keys from the front.
    if (queue_.size() > 2 * table_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        const std::uint64_t k = queue_.front();
        queue_.pop_front();
        if (Slot* e = table_.find(k)) {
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
      Slot* slot = table_.find(key);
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
    table_.clear();
    queue_.clear();
  }

  std::size_t size() const noexcept { return table_.size(); }
  bool empty() const noexcept { return table_.size() == 0; }
  std::size_t queue_len() const noexcept { return queue_.size(); }

  // Visits every entry in the table's own order as (key, value&).
  template <class F>
  void for_each(F&& f) {
    table_.for_each([&](Slot& slot) { f(slot.key, slot.value); });
  }
  template <class F>
  void for_each(F&& f) const {
    table_.for_each([&](const Slot& slot) { f(slot.key, static_cast<const T&>(slot.value)); });
  }

 private:
  // No byte offset reaches 2^64 - 1, so it marks a free slot.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  struct Slot {
    std::uint64_t key = kEmpty;
    T value{};
    mutable std::atomic<bool> used{false};
  };

  struct Policy {
    using Key = std::uint64_t;
    using Slot = LRUCache::Slot;
    static constexpr std::size_t kMinCapacity = 16;
    static constexpr std::size_t kLoadNumerator = 7;  // at most 7/8 full
    static constexpr std::size_t kLoadDenominator = 8;
    static constexpr bool kSlotsStartEmpty = true;
    // Offsets are multiples of the page size: multiplying spreads them over the high bits.
    static std::size_t home(std::uint64_t key, std::size_t /*capacity*/, int bits) noexcept {
      return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    }
    static const std::uint64_t& key_of(const Slot& slot) noexcept { return slot.key; }
    static bool same(std::uint64_t a, std::uint64_t b) noexcept { return a == b; }
    static bool is_empty(const Slot& slot) noexcept { return slot.key == kEmpty; }
    static void make_empty(Slot& slot) noexcept {
      slot.key = kEmpty;
      slot.value = T{};
      slot.used.store(false, std::memory_order_relaxed);
    }
    static void move(Slot& from, Slot& to) noexcept {
      to.key = from.key;
      to.value = std::move(from.value);
      to.used.store(from.used.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
  };

  T erase(Slot& slot) {
    T value = std::move(slot.value);
    table_.erase(slot);
    return value;
  }

  OpenTable<Policy> table_;
  std::deque<std::uint64_t> queue_;
};

}  // namespace pelm
