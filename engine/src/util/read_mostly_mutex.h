// ReadMostlyMutex: a reader-writer lock for locks taken far more often shared than exclusively.
//
// A shared hold writes only a counter of the holder's own: one of kStripes counters, each on a
// cache line of its own, picked once per thread. Readers on many threads therefore do not pass one
// line between their cores on every hold, which a single reader count (std::shared_mutex) does.
// The price is paid by the writer: it raises its flag, then waits until every stripe has drained.
//
// Readers that find the flag raised step back until the writer is done, so writers are not
// starved. Waiting spins briefly, then yields: every hold is expected to be short.
//
// Shared holds must not nest on one thread: a writer arriving between them would wait for the
// outer hold while the inner one waits for the writer.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pelm::util {

class ReadMostlyMutex {
 public:
  static constexpr std::size_t kStripes = 16;

  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock_shared() noexcept {
    std::atomic<std::uint32_t>& readers = stripes_[this_thread_stripe()].readers;
    // Both sides announce themselves before they look at the other (seq_cst on both), so a
    // reader and a writer that arrive together cannot both proceed.
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst)) [[unlikely]] {
      wait_for_writer(readers);
    }
  }
  void unlock_shared() noexcept { stripes_[this_thread_stripe()].readers.fetch_sub(1, std::memory_order_release); }

  void lock() noexcept;
  void unlock() noexcept { writer_.store(false, std::memory_order_release); }

 private:
  static constexpr std::size_t kUnassigned = ~std::size_t{0};
  static inline constinit thread_local std::size_t stripe_ = kUnassigned;

  struct alignas(64) Stripe {
    std::atomic<std::uint32_t> readers{0};
  };

  // The stripe of the calling thread: threads get stripes in the order they first take any such
  // lock, so the threads of one pool of up to kStripes share none.
  static std::size_t this_thread_stripe() noexcept {
    if (stripe_ == kUnassigned) [[unlikely]] {
      stripe_ = assign_stripe();
    }
    return stripe_;
  }
  static std::size_t assign_stripe() noexcept;
  // Takes back the hold the caller announced on `readers`, waits out the writer, announces it again.
  void wait_for_writer(std::atomic<std::uint32_t>& readers) noexcept;
  void wait_for_readers() noexcept;


  std::array<Stripe, kStripes> stripes_;
  alignas(64) std::atomic<bool> writer_{false};
};

}  // namespace pelm::util
