#include "page_store/batch_reader.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#ifdef PELM_HAVE_IO_URING
#include <liburing.h>
#endif

#include "util/assert.h"

namespace pelm {

#ifdef PELM_HAVE_IO_URING

namespace {

using PageRead = StorageBackend::PageRead;

// A run of pages that follow each other in the file: reads [first, first + count).
struct Run {
  std::size_t first;
  std::size_t count;
};

std::vector<Run> runs_of(std::span<const PageRead> reads) {
  std::vector<Run> runs;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (!runs.empty()) {
      Run& last = runs.back();
      const PageRead& prev = reads[last.first + last.count - 1];
      if (prev.offset + prev.into.size() == reads[i].offset && last.count < IOV_MAX) {
        ++last.count;
        continue;
      }
    }
    runs.push_back({i, 1});
  }
  return runs;
}

std::vector<iovec> iovecs_of(std::span<const PageRead> reads, const Run& run) {
  std::vector<iovec> iov;
  iov.reserve(run.count);
  for (std::size_t i = run.first; i < run.first + run.count; ++i) {
    iov.push_back({reads[i].into.data(), reads[i].into.size()});
  }
  return iov;
}

// Marks the run's pages that lie within the first `bytes` bytes as done.
void mark_done(std::span<PageRead> reads, const Run& run, std::size_t bytes) {
  for (std::size_t i = run.first; i < run.first + run.count; ++i) {
    if (bytes < reads[i].into.size()) return;
    bytes -= reads[i].into.size();
    reads[i].done = true;
  }
}

}  // namespace

struct BatchReader::Ring {
  static constexpr unsigned kEntries = 64;
  io_uring ring{};
};

std::unique_ptr<BatchReader::Ring> BatchReader::make_ring() {
  auto ring = std::make_unique<Ring>();
  if (io_uring_queue_init(Ring::kEntries, &ring->ring, 0) != 0) return nullptr;
  return ring;
}

void BatchReader::drop_ring() noexcept {
  if (ring_) io_uring_queue_exit(&ring_->ring);
  ring_.reset();
}

bool BatchReader::read_with_ring(Ring& ring, int fd, std::span<PageRead> reads) {
  const std::vector<Run> runs = runs_of(reads);
  std::vector<std::vector<iovec>> iovs;
  iovs.reserve(runs.size());
  for (std::size_t start = 0; start < runs.size(); start += Ring::kEntries) {
    const std::size_t count = std::min<std::size_t>(Ring::kEntries, runs.size() - start);
    for (std::size_t r = start; r < start + count; ++r) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring.ring);
      if (sqe == nullptr) return false;  // the ring is not empty as it should be: give it up
      iovs.push_back(iovecs_of(reads, runs[r]));
      io_uring_prep_readv(sqe, fd, iovs.back().data(), static_cast<unsigned>(iovs.back().size()),
                          reads[runs[r].first].offset);
      io_uring_sqe_set_data64(sqe, r);
    }
    int submitted = io_uring_submit(&ring.ring);
    while (submitted == -EINTR) submitted = io_uring_submit(&ring.ring);
    // Every submitted read is waited for, so that no buffer is written after this returns.
    for (int done = 0; done < std::max(submitted, 0); ++done) {
      io_uring_cqe* cqe = nullptr;
      int waited = io_uring_wait_cqe(&ring.ring, &cqe);
      while (waited == -EINTR || waited == -EAGAIN) waited = io_uring_wait_cqe(&ring.ring, &cqe);
      // Giving up here could let the kernel write into buffers the caller has let go.
      PELM_ASSERT(waited == 0, "waiting for a read-ahead completion failed: {}", -waited);
      const std::uint64_t r = io_uring_cqe_get_data64(cqe);
      if (cqe->res > 0 && r < runs.size()) mark_done(reads, runs[r], static_cast<std::size_t>(cqe->res));
      io_uring_cqe_seen(&ring.ring, cqe);
    }
    if (submitted != static_cast<int>(count)) return false;
  }
  return true;
}

#else

struct BatchReader::Ring {};
std::unique_ptr<BatchReader::Ring> BatchReader::make_ring() { return nullptr; }
void BatchReader::drop_ring() noexcept { ring_.reset(); }
bool BatchReader::read_with_ring(Ring&, int, std::span<StorageBackend::PageRead>) { return false; }

#endif

BatchReader::BatchReader() = default;

BatchReader::~BatchReader() { drop_ring(); }

bool BatchReader::uses_io_uring() const {
  std::lock_guard guard(mutex_);
  return ring_ != nullptr;
}

void BatchReader::read(int fd, std::span<StorageBackend::PageRead> reads) {
  // Without the ring the batch is left to the caller's own page reads: a window's pages lie
  // scattered in the file, and one blocking read per run, in offset order rather than the
  // cursor's, defeats the kernel's own read-ahead (a scan from the disk took 1.5 x as long).
  std::unique_lock guard(mutex_, std::try_to_lock);
  if (!guard.owns_lock()) return;
  // Set up at the first batch, so a database that never reads ahead holds no ring.
  if (!ring_tried_) {
    ring_tried_ = true;
    ring_ = make_ring();
  }
  // A ring in an unknown state is not used again.
  if (ring_ && !read_with_ring(*ring_, fd, reads)) drop_ring();
}

}  // namespace pelm
