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
// before it fires. Never destroyed, unlike the pool (a function-local static, destroyed at exit):
// a release may be asked for while the process ends, and the timer must then still be there.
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

namespace {

// Whether GLIBC_TUNABLES ("name=value:name=value...") sets the tunable `name`.
bool tunable_set(std::string_view tunables, std::string_view name) {
  while (!tunables.empty()) {
    const auto end = tunables.find(':');
    const std::string_view item = tunables.substr(0, end);
    const auto equals = item.find('=');
    if (equals != std::string_view::npos && item.substr(0, equals) == name) return true;
    if (end == std::string_view::npos) break;
    tunables.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

MallocThresholds thresholds_to_fix(const Config& config) {
  const std::string_view tunables = config.glibc_tunables.raw();
  return MallocThresholds{
      .mmap = config.malloc_mmap_threshold.raw().empty() && !tunable_set(tunables, "glibc.malloc.mmap_threshold"),
      .trim = config.malloc_trim_threshold.raw().empty() && !tunable_set(tunables, "glibc.malloc.trim_threshold"),
  };
}

void prepare_memory_release(const Config& config) {
  constexpr int kThreshold = 4 << 20;
  const MallocThresholds fix = thresholds_to_fix(config);
  if (fix.mmap) ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  if (fix.trim) ::mallopt(M_TRIM_THRESHOLD, kThreshold);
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

bool Runtime::finish_work(std::chrono::milliseconds limit) {
  guard_.reset();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool finished = workers_.stopped();
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished = workers_.stopped();
  }
  shutdown();
  return finished;
}

void Runtime::shutdown() {
  guard_.reset();
  workers_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace kavo
