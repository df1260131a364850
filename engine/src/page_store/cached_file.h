// PagedCachedFile: the page cache over a StorageBackend.
//
// The read cache holds clean pages in 131 shards (by byte offset mod 131), each a reader-writer
// lock over a second-chance LRUCache of shared immutable buffers; the lock is a ReadMostlyMutex,
// so that readers on many threads write no line they share. The write buffer holds dirty pages
// behind one mutex; a page checked out for writing (a WritablePage) is an entry without a
// buffer until the page is handed back. Both have byte budgets: the read cache evicts from one
// shard just enough for a new page; the write buffer spills just enough dirty pages to the file.
//
// The first failed backend operation sets io_failed for good: from then on every operation that
// needs the file fails with StorageError::PreviousIo. Operations that need no I/O still work.
// That failure, and only that one, is told to the failure callback.
//
// Lock order: the write-buffer mutex before a shard lock, at most one shard lock at a time; a
// read releases the write buffer before it takes its shard, and a read miss reads the file with
// no lock held. Dropping the cache writes nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "page_store/backend.h"
#include "page_store/lru_cache.h"
#include "page_store/page.h"
#include "pelm/error.h"
#include "util/read_mostly_mutex.h"

namespace pelm {

class PagedCachedFile {
 public:
  static constexpr std::size_t kReadCacheShards = 131;  // READ_CACHE_SHARDS
  // The most pages one gathered write of a flush carries (within every system's IOV_MAX).
  static constexpr std::size_t kMaxGatheredPages = 512;

  PagedCachedFile(std::unique_ptr<StorageBackend> backend, std::uint64_t page_size, std::size_t max_read_cache_bytes,
                  std::size_t max_write_buffer_bytes);
  PagedCachedFile(const PagedCachedFile&) = delete;
  PagedCachedFile& operator=(const PagedCachedFile&) = delete;
  ~PagedCachedFile();

  std::uint64_t page_size() const noexcept { return page_size_; }

  StorageResult<std::uint64_t> raw_file_len();
  // A backend read that bypasses both caches.
  StorageResult<std::vector<std::uint8_t>> read_direct(std::uint64_t offset, std::size_t len);
  // A cached read: the write buffer first (unless hint is Clean), then the read cache, then the
  // file. A cached page of another length means two page numbers share an offset, which only a
  // damaged file produces: that is refused as Corrupted.
  StorageResult<std::shared_ptr<const PageBuffer>> read(std::uint64_t offset, std::size_t len, PageHint hint);
  // read() for a caller that only looks at the bytes during `visit(bytes)`: a read-cache hit runs
  // it under the shard's shared lock and makes no reference of its own, so `visit` must be short,
  // take no engine lock and keep no view of the bytes.
  template <class Visit>
  StorageResult<void> read_visit(std::uint64_t offset, std::size_t len, PageHint hint, Visit&& visit) {
    if (hint == PageHint::Clean || write_buffer_bytes_.load(std::memory_order_acquire) == 0) {
      const Shard& s = shard(offset);
      std::shared_lock guard(s.lock);
      if (const CachedPage* cached = s.cache.get(offset)) {
        if (cached->size != len) return std::unexpected(length_mismatch(offset, len, cached->size));
        visit(std::span<const std::uint8_t>(cached->data, cached->size));
        return {};
      }
    }
    auto page = read(offset, len, hint);
    if (!page) return std::unexpected(std::move(page.error()));
    visit(std::span<const std::uint8_t>((*page)->data(), (*page)->size()));
    return {};
  }
  // Checks the page out of the write buffer for writing. A page already in the write buffer or
  // read cache keeps its bytes; otherwise it starts as zeros when overwrite is set, or with the
  // file's bytes.
  StorageResult<WritablePage> write(std::uint64_t offset, std::size_t len, bool overwrite);

  // Writes every buffered page to the file and moves them into the read cache (within budget).
  // No WritablePage may be alive. On failure every page stays buffered.
  StorageResult<void> flush_write_buffer();
  // flush_write_buffer, then a data sync.
  StorageResult<void> flush(bool eventual);
  // Drops the read cache and sets the file's length; the write buffer is not touched.
  StorageResult<void> resize(std::uint64_t len);

  void invalidate_cache(std::uint64_t offset, std::size_t len);
  void invalidate_cache_all();
  // Discards the page's pending write, if any.
  void cancel_pending_write(std::uint64_t offset);

  bool io_failed() const noexcept { return io_failed_.load(std::memory_order_acquire); }

  using FailureCallback = std::function<void(const IoError&)>;
  // Replaces the function told of the failure that sets io_failed (none when empty). The exchange
  // of the flag lets exactly one failing call run it, on its own thread, before that call
  // returns; that call may hold the write-buffer mutex, so the callback must not use this file.
  // An exception it throws is dropped. A file that has failed already does not call it.
  void set_failure_callback(FailureCallback callback);

  // Introspection for tests and benchmarks.
  std::size_t read_cache_bytes() const noexcept { return read_cache_bytes_.load(); }
  std::size_t write_buffer_bytes() const noexcept { return write_buffer_bytes_.load(); }
  bool read_cache_contains(std::uint64_t offset) const;
  bool write_buffer_contains(std::uint64_t offset) const;
  std::string describe_backend() const { return backend_->describe(); }

 private:
  class WriteBuffer;
  // A read-cache entry: the buffer, with its bytes' address and length beside it, so that a hit
  // checks the length and starts fetching the bytes while the buffer's shared count is still
  // being loaded, instead of after it.
  struct CachedPage {
    CachedPage() = default;
    CachedPage(SharedPageBuffer b) noexcept  // NOLINT: implicit, entries are made from buffers
        : data(b ? b->data() : nullptr), size(b ? b->size() : 0), buffer(std::move(b)) {}
    const PageBuffer* operator->() const noexcept { return buffer.get(); }

    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    SharedPageBuffer buffer;
  };
  struct alignas(64) Shard {
    mutable util::ReadMostlyMutex lock;
    LRUCache<CachedPage> cache;
  };

  Shard& shard(std::uint64_t offset) noexcept { return shards_[offset % kReadCacheShards]; }
  const Shard& shard(std::uint64_t offset) const noexcept { return shards_[offset % kReadCacheShards]; }
  // Turns a backend error into StorageError::Io; the first one sets io_failed and runs the
  // failure callback.
  StorageError fail(IoError error) noexcept;
  void report_failure(const IoError& error) noexcept;
  // Whether the shard held the page a moment ago, under its shared lock. The exclusive lock costs
  // a look at every reader stripe, and the pages a write transaction removes are seldom cached; a
  // page a reader caches right after the look is one it could as well have cached right after the
  // removal.
  static bool read_cache_may_hold(const Shard& s, std::uint64_t offset);
  static StorageError length_mismatch(std::uint64_t offset, std::size_t len, std::size_t cached);
  // Puts a page read from the file into its shard, evicting from that shard as the budget asks.
  void cache_clean_page(std::uint64_t offset, const SharedPageBuffer& buffer);
  // Writes older dirty pages until `len` bytes are freed; the write-buffer mutex is held.
  StorageResult<void> spill(std::size_t len);

  std::unique_ptr<StorageBackend> backend_;
  const std::uint64_t page_size_;
  const std::size_t max_read_cache_bytes_;
  const std::size_t max_write_buffer_bytes_;
  std::array<Shard, kReadCacheShards> shards_;
  std::atomic<std::size_t> read_cache_bytes_{0};
  std::shared_ptr<WriteBuffer> write_buffer_;
  // Every buffered or checked-out page is charged here before it enters the write buffer and
  // until it has left it; read() relies on this to skip an empty buffer without its mutex.
  std::atomic<std::size_t> write_buffer_bytes_{0};
  std::atomic<bool> io_failed_{false};
  // Copied out under the mutex and run without it, so that a callback being replaced stays alive
  // while it runs.
  mutable std::mutex failure_callback_mutex_;
  std::shared_ptr<const FailureCallback> failure_callback_;
};

}  // namespace pelm
