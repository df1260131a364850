#pragma once
// A mutex for coroutines. lock() suspends the awaiting coroutine, never a thread, and
// waiters are served first come, first served. Unlocking hands the mutex straight to
// the oldest waiter, which resumes on its own executor.
//
// A waiter whose coroutine is cancelled (through its cancellation slot) leaves the
// queue, and its lock() throws boost::system::system_error(operation_aborted).
// Thread-safety: every member may be used from any thread. The mutex must outlive
// its guards; waiters still queued when it is destroyed are dropped unresumed.
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kavo {

namespace asio = boost::asio;

class AsyncMutex {
  struct State;

 public:
  // Ownership of the locked mutex; unlocks when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();

  bool locked() const;
  std::size_t waiting() const;  // coroutines queued for the mutex

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavo
