// BatchReader: reads a batch of pages of one file in few calls, for read-ahead. With io_uring
// every run of adjacent pages is one vectored read and the whole batch one submission; where the
// kernel refuses io_uring (or another thread is using the ring) nothing is read. Pages that do
// not arrive in full are left not done, for the caller to read its ordinary way.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "page_store/backend.h"

namespace pelm {

class BatchReader {
 public:
  BatchReader();
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;
  ~BatchReader();

  // `reads` in ascending offset order.
  void read(int fd, std::span<StorageBackend::PageRead> reads);
  // Whether an io_uring ring is in use: set up at the first batch, and not given up since.
  bool uses_io_uring() const;

 private:
  struct Ring;
  static std::unique_ptr<Ring> make_ring();
  void drop_ring() noexcept;
  // False when the ring can no longer be trusted.
  bool read_with_ring(Ring& ring, int fd, std::span<StorageBackend::PageRead> reads);

  mutable std::mutex mutex_;  // guards the ring, which serves one batch at a time
  bool ring_tried_ = false;
  std::unique_ptr<Ring> ring_;
};

}  // namespace pelm
