#include "runtime.h"

#include <algorithm>

namespace kavo {

asio::thread_pool& blocking_pool() {
  // Blocking tasks are mostly disk-bound; a few more threads than cores keeps the disk busy.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace kavo
