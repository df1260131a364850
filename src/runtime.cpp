#include "runtime.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "pelm/database.h"
#include "process_config.h"

namespace kavo {

asio::thread_pool& blocking_pool() {
  // Blocking tasks are mostly disk-bound; a few more threads than cores keeps the disk busy.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

namespace {

// The one pending release: a timer on the blocking pool, put back each time more is asked for
// before it fires. Never destroyed, like the pool: a release may be asked for while the process
// ends.
class PendingRelease {
 public:
  void ask() {
    std::lock_guard lock(mutex_);
    due_ = Clock::now() + kQuietTime;
    if (armed_) return;
    armed_ = true;
    wait_until(due_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  // A burst of large requests gives its memory back once it has passed, not after each one:
  // every trim takes the heap locks for tens of milliseconds and every page it gives back must
  // fault in again, which measured twice the time for a stream of 512 KiB requests.
  static constexpr auto kQuietTime = std::chrono::milliseconds(250);

  void wait_until(Clock::time_point due) {
    timer_.expires_at(due);
    timer_.async_wait([this](const boost::system::error_code&) { fire(); });
  }

  void fire() {
    {
      std::lock_guard lock(mutex_);
      if (Clock::now() < due_) {
        wait_until(due_);
        return;
      }
      armed_ = false;
    }
    ::malloc_trim(0);
    pelm::release_free_page_memory();
  }

  std::mutex mutex_;
  asio::steady_timer timer_{blocking_pool()};
  Clock::time_point due_{};
  bool armed_ = false;
};

PendingRelease& pending_release() {
  static PendingRelease* const pending = new PendingRelease;
  return *pending;
}

}  // namespace

void release_free_memory() { pending_release().ask(); }

void prepare_memory_release() {
  constexpr int kThreshold = 4 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
  (void)pending_release();
}

namespace {

// The CPUs this process may run on (its affinity mask), which can be fewer than the
// machine has; the machine's count when the mask cannot be read, and at least one.
std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t worker_thread_count(const Config& config) {
  if (config.worker_threads.is_set()) {
    std::string_view text = config.worker_threads.raw();
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) return n;
  }
  return available_cpus();
}

Runtime::Runtime(std::size_t worker_threads)
    : root_(1), workers_(static_cast<int>(std::max<std::size_t>(1, worker_threads))) {
  guard_.emplace(workers_.get_executor());
  const std::size_t count = std::max<std::size_t>(1, worker_threads);
  threads_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this] { workers_.run(); });
    }
  } catch (...) {
    // A worker that cannot start fails the build; the ones already running are stopped
    // and joined first, since destroying a running thread ends the process.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  workers_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace kavo
