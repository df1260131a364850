/*
 * Holds the slow paths of ReadMostlyMutex: picking a thread's stripe, a reader stepping back from
 * a raised writer flag, and the writer's acquire, which first wins the flag and then drains every
 * stripe.
 */
#include "util/read_mostly_mutex.h"

#include <thread>

namespace pelm::util {

namespace {

// Spins this many times before each yield; a hold is a few hundred nanoseconds.
constexpr int kSpinsBeforeYield = 64;

void pause_or_yield(int& spins) noexcept {
  if (++spins < kSpinsBeforeYield) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    return;
  }
  spins = 0;
  std::this_thread::yield();
}

}  // namespace

std::size_t ReadMostlyMutex::assign_stripe() noexcept {
  static std::atomic<std::size_t> next{0};
  // Assigns stripes round-robin over all threads of the process, so the seventeenth thread shares
  // stripe 0 with the first.
  return next.fetch_add(1, std::memory_order_relaxed) % kStripes;
}

void ReadMostlyMutex::wait_for_writer(std::atomic<std::uint32_t>& readers) noexcept {
  int spins = 0;
  while (true) {
    // Dropping this reader's count first lets the writer's drain finish; otherwise the writer and
    // this reader would wait on each other.
    readers.fetch_sub(1, std::memory_order_release);
    while (writer_.load(std::memory_order_relaxed)) pause_or_yield(spins);
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return;
  }
}

void ReadMostlyMutex::wait_for_readers() noexcept {
  for (Stripe& stripe : stripes_) {
    int spins = 0;
    while (stripe.readers.load(std::memory_order_seq_cst) != 0) pause_or_yield(spins);
  }
}

void ReadMostlyMutex::lock() noexcept {
  int spins = 0;
  while (writer_.exchange(true, std::memory_order_seq_cst)) {
    while (writer_.load(std::memory_order_relaxed)) pause_or_yield(spins);
  }
  wait_for_readers();
}

}  // namespace pelm::util
