// LRUCache: a second-chance cache keyed by byte offset. Each entry has a recently-used flag that
// readers may set while holding their lock in shared mode; a queue of keys in insertion order
// decides what is evicted: a flagged key loses its flag and goes to the back, the first key found
// without a flag is evicted. The queue may hold stale keys of removed entries; they are skipped,
// and remove() keeps their number bounded.
//
// Not thread-safe by itself: the read cache puts each shard behind a reader-writer lock, the
// write buffer behind a mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace pelm {

template <class T>
class LRUCache {
 public:
  // Inserting a present key replaces its value and clears its flag; the queue is not touched.
  std::optional<T> insert(std::uint64_t key, T value) {
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    if (inserted) {
      queue_.push_back(key);
      return std::nullopt;
    }
    T old = std::exchange(it->second.value, std::move(value));
    it->second.used.store(false, std::memory_order_relaxed);
    return old;
  }

  // Marks the entry used. Safe under a shared lock: only the atomic flag changes, and only when
  // it is clear, so that readers of a hot page do not keep writing its cache line.
  const T* get(std::uint64_t key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    if (!it->second.used.load(std::memory_order_relaxed)) {
      it->second.used.store(true, std::memory_order_relaxed);
    }
    return &it->second.value;
  }

  T* get_mut(std::uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.used.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  bool contains(std::uint64_t key) const { return map_.contains(key); }

  std::optional<T> remove(std::uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    T value = std::move(it->second.value);
    map_.erase(it);
    // Keep stale keys bounded: cycle up to two keys from the front.
    if (queue_.size() > 2 * map_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        const std::uint64_t k = queue_.front();
        queue_.pop_front();
        auto e = map_.find(k);
        if (e != map_.end()) {
          e->second.used.store(false, std::memory_order_relaxed);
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
      auto it = map_.find(key);
      if (it == map_.end()) continue;  // stale
      bool expected = true;
      if (it->second.used.compare_exchange_strong(expected, false, std::memory_order_relaxed)) {
        queue_.push_back(key);  // second chance
        continue;
      }
      std::pair<std::uint64_t, T> out{key, std::move(it->second.value)};
      map_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  void clear() {
    map_.clear();
    queue_.clear();
  }

  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  std::size_t queue_len() const noexcept { return queue_.size(); }

  // Visits every entry in the map's own order as (key, value&).
  template <class F>
  void for_each(F&& f) {
    for (auto& [key, entry] : map_) f(key, entry.value);
  }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [key, entry] : map_) f(key, entry.value);
  }

 private:
  struct Entry {
    explicit Entry(T v) : value(std::move(v)) {}
    T value;
    mutable std::atomic<bool> used{false};
  };
  std::unordered_map<std::uint64_t, Entry> map_;
  std::deque<std::uint64_t> queue_;
};

}  // namespace pelm
