#include "runtime.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "process_config.h"

namespace kavo {

asio::thread_pool& blocking_pool() {
  // Blocking tasks are mostly disk-bound; a few more threads than cores keeps the disk busy.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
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
