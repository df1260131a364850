#pragma once
// The process's one corpus store slot: a mutex around an optional open CorpusStorage.
//
// The slot is filled at most once and never emptied, so the store it publishes stays valid
// for the slot's life. Count readers take that published store without the lock and count
// in a read transaction, which never waits for the engine's writer: they see what is
// committed, even while an import holds the lock for seconds. Whoever opens, reads a range
// or inserts takes the lock.
#include <atomic>
#include <cassert>
#include <mutex>
#include <optional>

#include "storage/corpus.h"

namespace kavo::storage {

class CorpusSlot {
 public:
  // The held lock. Releasing it (destroying the guard) leaves the slot usable whatever
  // the holder did meanwhile.
  class Guard {
   public:
    CorpusStorage* get() const { return slot_->store_ ? &*slot_->store_ : nullptr; }
    CorpusStorage* operator->() const { return get(); }
    explicit operator bool() const { return slot_->store_.has_value(); }

    // Puts a store into the empty slot and publishes it to the lock-free readers.
    CorpusStorage& fill(CorpusStorage store) {
      assert(!slot_->store_ && "the corpus slot is filled once");
      slot_->store_.emplace(std::move(store));
      slot_->published_.store(&*slot_->store_, std::memory_order_release);
      return *slot_->store_;
    }

   private:
    friend class CorpusSlot;
    explicit Guard(CorpusSlot& slot) : slot_(&slot), lock_(slot.mutex_) {}
    CorpusSlot* slot_;
    std::unique_lock<std::mutex> lock_;
  };

  CorpusSlot() = default;
  CorpusSlot(const CorpusSlot&) = delete;
  CorpusSlot& operator=(const CorpusSlot&) = delete;

  // Blocks while another holder keeps the lock: call it on the blocking pool.
  Guard lock() { return Guard(*this); }

  // The published store without taking the lock, or null while the slot is empty.
  const CorpusStorage* published() const { return published_.load(std::memory_order_acquire); }

  // The published store's record count without the lock: none when the slot is empty or the
  // count fails. Never waits for an import.
  std::optional<std::uint64_t> count() const {
    const CorpusStorage* store = published();
    if (!store) return std::nullopt;
    auto n = store->count();
    if (!n) return std::nullopt;
    return *n;
  }

 private:
  std::mutex mutex_;
  std::optional<CorpusStorage> store_;
  std::atomic<const CorpusStorage*> published_{nullptr};
};

}  // namespace kavo::storage
