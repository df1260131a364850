// What the writable trees of one write transaction share besides the page store.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "util/assert.h"

namespace pelm {

// A count of live guards. Guards register on creation and leave on release, on any thread.
class GuardCount {
 public:
  std::size_t live() const noexcept { return live_.load(std::memory_order_acquire); }

 private:
  friend class GuardRegistration;
  std::atomic<std::size_t> live_{0};
};

// One guard's place in a GuardCount; empty when default-built or moved from.
class GuardRegistration {
 public:
  GuardRegistration() = default;
  explicit GuardRegistration(std::shared_ptr<GuardCount> count) : count_(std::move(count)) {
    if (count_) count_->live_.fetch_add(1, std::memory_order_acq_rel);
  }
  GuardRegistration(GuardRegistration&& other) noexcept : count_(std::move(other.count_)) {}
  GuardRegistration& operator=(GuardRegistration&& other) noexcept {
    if (this != &other) {
      leave();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  GuardRegistration(const GuardRegistration&) = delete;
  GuardRegistration& operator=(const GuardRegistration&) = delete;
  ~GuardRegistration() { leave(); }
  bool holds() const noexcept { return count_ != nullptr; }

 private:
  void leave() noexcept {
    if (count_) count_->live_.fetch_sub(1, std::memory_order_acq_rel);
    count_.reset();
  }
  std::shared_ptr<GuardCount> count_;
};

// The few counts one guard is registered in (its transaction's, its tree's).
class GuardRegistrations {
 public:
  static constexpr std::size_t kMax = 2;
  void add(std::shared_ptr<GuardCount> count) {
    if (!count) return;
    for (auto& slot : slots_) {
      if (!slot.holds()) {
        slot = GuardRegistration(std::move(count));
        return;
      }
    }
    PELM_FATAL("a guard registered in more than {} counts", kMax);
  }
  void clear() {
    for (auto& slot : slots_) slot = GuardRegistration();
  }

 private:
  GuardRegistration slots_[kMax];
};

// Shared by every writable tree of one write transaction:
//   - the guards those trees hand out (stored values, reserved values): the transaction must not
//     commit while any is alive, because a guard may still hold a page of this transaction;
//   - whether a tree change failed part-way: pages below the failure may already be released while
//     the tree's root still names them, so the transaction can only be aborted.
class TreeTransactionState {
 public:
  TreeTransactionState() : guards_(std::make_shared<GuardCount>()) {}

  const std::shared_ptr<GuardCount>& guards() const noexcept { return guards_; }
  std::size_t live_guards() const noexcept { return guards_->live(); }

  void mark_failed() noexcept { failed_.store(true, std::memory_order_release); }
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<GuardCount> guards_;
  std::atomic<bool> failed_{false};
};

}  // namespace pelm
