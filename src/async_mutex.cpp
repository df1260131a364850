/*
 * A mutex for coroutines, built on one State shared through shared_ptr by the mutex and every
 * Guard. When the mutex is free, lock() takes it under a std::mutex. Otherwise it queues a Waiter
 * whose resume posts the completion to the waiter's own executor. A Guard's destructor calls
 * unlock, which hands the mutex straight to the oldest waiter without ever clearing locked. A
 * cancelled waiter is removed from the queue and completes with operation_aborted.
 */
#include "async_mutex.h"

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kavo {

using boost::system::error_code;

struct AsyncMutex::State {
  struct Waiter {
    std::move_only_function<void(error_code)> resume;  // posts the waiter's completion
  };

  std::mutex mutex;
  bool locked = false;
  // The queue holds shared_ptrs so that a cancellation handler can keep only a weak reference and
  // still find its waiter by identity.
  std::list<std::shared_ptr<Waiter>> queue;  // oldest first

  // Hands the mutex to the oldest waiter, or frees it.
  void unlock() {
    std::unique_lock lock(mutex);
    if (queue.empty()) {
      locked = false;
      return;
    }
    auto next = std::move(queue.front());
    queue.pop_front();
    // The std::mutex is released before resume, so posting the completion never runs under it.
    lock.unlock();
    next->resume({});  // the mutex stays locked, now on the waiter's behalf
  }
};

AsyncMutex::Guard::~Guard() {
  if (state_) state_->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

bool AsyncMutex::locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->locked) {
      state_->locked = true;
      co_return Guard(state_);
    }
  }
  // The check above dropped the lock, so initiate has to test locked again under the lock.
  auto initiate = [state = state_](auto handler) {
    using State = AsyncMutex::State;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    auto waiter = std::make_shared<State::Waiter>();
    // resume posts instead of calling the handler directly, so the waiter resumes on its own
    // executor rather than inside unlock's caller. The slot is cleared first, so no cancellation
    // can arrive after the handover.
    waiter->resume = [handler = std::move(handler), executor, slot](error_code ec) mutable {
      asio::post(executor, [handler = std::move(handler), slot, ec]() mutable {
        slot.clear();
        std::move(handler)(ec);
      });
    };
    std::lock_guard lock(state->mutex);
    if (!state->locked) {  // freed since lock() looked
      state->locked = true;
      waiter->resume({});
      return;
    }
    state->queue.push_back(waiter);
    if (slot.is_connected()) {
      // Whichever removes the waiter first, under the lock, wins the race: unlock hands it the
      // mutex, or cancel aborts it. The weak_ptr keeps the handler from holding the waiter alive.
      slot.assign([state, weak = std::weak_ptr<State::Waiter>(waiter)](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        std::unique_lock lock(state->mutex);
        auto it = std::find(state->queue.begin(), state->queue.end(), self);
        if (it == state->queue.end()) return;  // already handed the mutex
        state->queue.erase(it);
        lock.unlock();
        self->resume(asio::error::operation_aborted);
      });
    }
  };
  // With use_awaitable, an operation_aborted completion throws here, so no Guard is made for a
  // cancelled waiter.
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(std::move(initiate),
                                                                                 asio::use_awaitable);
  co_return Guard(state_);
}

}  // namespace kavo
