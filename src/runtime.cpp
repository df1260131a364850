#include "runtime.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kavo {

asio::thread_pool& blocking_pool() {
  // Blocking tasks are mostly disk-bound; a few more threads than cores keeps the disk busy.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

std::size_t worker_thread_count() {
  if (const char* raw = std::getenv("KAVO_WORKER_THREADS")) {
    std::string_view text(raw);
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t worker_threads) : root_(1), workers_(static_cast<int>(std::max<std::size_t>(1, worker_threads))) {
  guard_.emplace(workers_.get_executor());
  threads_.reserve(std::max<std::size_t>(1, worker_threads));
  for (std::size_t i = 0; i < std::max<std::size_t>(1, worker_threads); ++i) {
    threads_.emplace_back([this] { workers_.run(); });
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
