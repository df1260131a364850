/*
 * Serves reads from the write buffer, then the page's shard, and otherwise from the file, caching
 * what it read. A write checks the page out of the write buffer: its bytes are charged first,
 * older dirty pages are spilled when over budget, and a WritablePage later hands the buffer back
 * through return_page. A flush writes the dirty pages in offset order and passes them to the read
 * cache. Two atomic byte counters carry the budgets between threads, and every backend error goes
 * through fail(), which latches io_failed.
 */
#include "page_store/cached_file.h"

#include <algorithm>

#include "util/assert.h"

namespace pelm {

// The write buffer: dirty pages, and entries without a buffer for pages checked out by a live
// WritablePage. Every WritablePage keeps it alive and hands its buffer back here.
class PagedCachedFile::WriteBuffer final : public WritablePageOwner {
 public:
  // Refills the empty slot that take() left. The entry must still exist: spill puts checked-out
  // entries back, and flushing or cancelling a checked-out page is a failed assertion.
  void return_page(std::uint64_t offset, SharedPageBuffer buffer) noexcept override {
    std::lock_guard guard(mutex);
    CachedPage* slot = cache.get_mut(offset);
    PELM_ASSERT(slot != nullptr, "returned page at offset {} is not in the write buffer", offset);
    PELM_ASSERT(slot->buffer == nullptr, "returned page at offset {} is already present", offset);
    *slot = CachedPage(std::move(buffer));
  }

  // Checks a buffered page out; a page already checked out is a fatal assertion.
  SharedPageBuffer take_value(std::uint64_t offset) {
    CachedPage* slot = cache.get_mut(offset);
    PELM_ASSERT(slot != nullptr);
    return take(*slot, offset);
  }
  // Leaves an entry with a null buffer, so the offset stays in the cache as checked out, and a
  // second write() or a read() of it fails an assertion.
  static SharedPageBuffer take(CachedPage& slot, std::uint64_t offset) {
    PELM_ASSERT(slot.buffer != nullptr, "page at offset {} is already checked out", offset);
    return std::exchange(slot, CachedPage()).buffer;
  }

  std::mutex mutex;
  // Entries as the read cache's, so that a hit starts fetching the page's bytes at once. A null
  // buffer: checked out.
  LRUCache<CachedPage> cache;
};

PagedCachedFile::PagedCachedFile(std::unique_ptr<StorageBackend> backend, std::uint64_t page_size,
                                 std::size_t max_read_cache_bytes, std::size_t max_write_buffer_bytes)
    : backend_(std::move(backend)),
      page_size_(page_size),
      max_read_cache_bytes_(max_read_cache_bytes),
      max_write_buffer_bytes_(max_write_buffer_bytes),
      write_buffer_(std::make_shared<WriteBuffer>()) {}

PagedCachedFile::~PagedCachedFile() = default;

void PagedCachedFile::set_failure_callback(FailureCallback callback) {
  // An empty function is stored as null, so report_failure skips it with one pointer test; the
  // allocation happens before the lock is taken.
  auto shared = callback ? std::make_shared<const FailureCallback>(std::move(callback)) : nullptr;
  std::lock_guard guard(failure_callback_mutex_);
  failure_callback_ = std::move(shared);
}

StorageError PagedCachedFile::fail(IoError error) noexcept {
  // Concurrent failures (a reader's miss beside the writer's flush) race for the flag; only the
  // winner reports.
  if (!io_failed_.exchange(true, std::memory_order_acq_rel)) report_failure(error);
  return StorageError::io(std::move(error));
}

void PagedCachedFile::report_failure(const IoError& error) noexcept {
  std::shared_ptr<const FailureCallback> callback;
  {
    std::lock_guard guard(failure_callback_mutex_);
    callback = failure_callback_;
  }
  if (!callback) return;
  try {
    (*callback)(error);
  } catch (...) {
    // The failing call returns its own error; the callback's has nowhere to go.
  }
}

StorageResult<std::uint64_t> PagedCachedFile::raw_file_len() {
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  auto len = backend_->len();
  if (!len) return std::unexpected(fail(std::move(len.error())));
  return *len;
}

StorageResult<std::vector<std::uint8_t>> PagedCachedFile::read_direct(std::uint64_t offset, std::size_t len) {
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  auto bytes = backend_->read(offset, len);
  if (!bytes) return std::unexpected(fail(std::move(bytes.error())));
  return std::move(*bytes);
}

StorageError PagedCachedFile::length_mismatch(std::uint64_t offset, std::size_t len, std::size_t cached) {
  return StorageError::corrupted(
      fmt::format("page at offset {} read with length {} but cached with length {}", offset, len, cached));
}

StorageResult<std::shared_ptr<const PageBuffer>> PagedCachedFile::read(std::uint64_t offset, std::size_t len,
                                                                       PageHint hint) {
  // An empty write buffer is skipped without its mutex, which every reader would otherwise take
  // at every tree level. A page a reader may see entered the buffer before the reader's snapshot
  // was taken and is charged until it has been written to the file or moved to the read cache, so
  // a zero count means the page is found below.
  if (hint != PageHint::Clean && write_buffer_bytes_.load(std::memory_order_acquire) != 0) {
    // The guard's scope ends before the shard lookup, so a read never holds the write-buffer mutex
    // and a shard lock together.
    std::lock_guard guard(write_buffer_->mutex);
    if (const CachedPage* buffered = write_buffer_->cache.get(offset)) {
      PELM_ASSERT(buffered->buffer != nullptr, "page at offset {} is read while checked out", offset);
      __builtin_prefetch(buffered->data);
      if (buffered->size != len) return std::unexpected(length_mismatch(offset, len, buffered->size));
      return SharedPageBuffer(buffered->buffer);
    }
  }

  Shard& s = shard(offset);
  {
    std::shared_lock guard(s.lock);
    if (const CachedPage* cached = s.cache.get(offset)) {
      __builtin_prefetch(cached->data);
      if (cached->size != len) return std::unexpected(length_mismatch(offset, len, cached->size));
      return SharedPageBuffer(cached->buffer);
    }
  }

  if (io_failed()) return std::unexpected(StorageError::previous_io());
  // Miss: no lock is held during the backend read, so two threads missing on one page may both
  // read it, and cache_clean_page handles the second insert.
  auto buffer = std::make_shared<PageBuffer>(len);
  if (auto r = backend_->read_into(offset, *buffer); !r) {
    return std::unexpected(fail(std::move(r.error())));
  }
  cache_clean_page(offset, buffer);
  return buffer;
}

void PagedCachedFile::cache_clean_page(std::uint64_t offset, const SharedPageBuffer& buffer) {
  const std::size_t len = buffer->size();
  Shard& s = shard(offset);
  std::size_t before = read_cache_bytes_.fetch_add(len);
  std::unique_lock guard(s.lock);
  if (auto replaced = s.cache.insert(offset, buffer)) {
    // A concurrent reader loaded the same page.
    before = read_cache_bytes_.fetch_sub((*replaced)->size());
  }
  // Pages are popped only from this page's shard, until at least len bytes are gone or the shard
  // is empty, so the total can stay above budget. Example: budget 100, 96 cached, a page of 8: 104
  // > 100, so this shard's entries are popped until 8 bytes are dropped.
  if (len > 0 && before + len > max_read_cache_bytes_) {
    std::size_t dropped = 0;
    while (dropped < len) {
      auto victim = s.cache.pop_lowest_priority();
      if (!victim) break;
      dropped += victim->second->size();
    }
    read_cache_bytes_.fetch_sub(dropped);
  }
}

StorageResult<WritablePage> PagedCachedFile::write(std::uint64_t offset, std::size_t len, bool overwrite) {
  PELM_ASSERT(offset % page_size_ == 0, "offset {} is not a multiple of the page size {}", offset, page_size_);
  // The mutex is held for the whole call, including a file read and any spill, so no other write
  // or flush runs meanwhile.
  std::lock_guard guard(write_buffer_->mutex);

  SharedPageBuffer from_read_cache;
  // The read-cache copy is removed before the write-buffer lookup, so a page being modified is not
  // also kept as a clean cached page.
  if (Shard& s = shard(offset); read_cache_may_hold(s, offset)) {
    std::unique_lock shard_guard(s.lock);
    if (auto removed = s.cache.remove(offset)) {
      PELM_ASSERT((*removed)->size() == len, "cache inconsistency {} != {} for offset {}", len, (*removed)->size(),
                  offset);
      read_cache_bytes_.fetch_sub(len);
      from_read_cache = std::move(removed->buffer);
    }
  }

  // A page already buffered is checked out as it is, with no new charge; any read-cache copy
  // removed above is dropped.
  if (CachedPage* slot = write_buffer_->cache.get_mut(offset)) {
    return WritablePage(write_buffer_, offset, WriteBuffer::take(*slot, offset));
  }

  // Charged before the entry exists, so from now on a concurrent read() sees a nonzero count and
  // takes the mutex. Example: budget 1000, 996 charged, len 8: total 1004, so spill(8) runs.
  const std::size_t total = write_buffer_bytes_.fetch_add(len) + len;
  if (total > max_write_buffer_bytes_ && len > 0) {
    // The new page is not in the cache yet, so spill cannot pick it; a failed spill undoes this
    // page's charge.
    if (auto spilled = spill(len); !spilled) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(std::move(spilled.error()));
    }
  }

  SharedPageBuffer bytes;
  if (from_read_cache) {
    bytes = std::move(from_read_cache);
  } else if (overwrite) {
    bytes = std::make_shared<PageBuffer>(len, 0);
  } else {
    if (io_failed()) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(StorageError::previous_io());
    }
    bytes = std::make_shared<PageBuffer>(len);
    if (auto read = backend_->read_into(offset, *bytes); !read) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(fail(std::move(read.error())));
    }
  }
  const bool inserted = !write_buffer_->cache.insert(offset, std::move(bytes)).has_value();
  PELM_ASSERT(inserted, "offset {} is already in the write buffer", offset);
  return WritablePage(write_buffer_, offset, write_buffer_->take_value(offset));
}

StorageResult<void> PagedCachedFile::spill(std::size_t len) {
  auto& cache = write_buffer_->cache;
  std::size_t freed = 0;
  while (true) {
    const std::size_t n = cache.size();
    // An empty buffer returns success with nothing freed: the budget is a soft limit, and write()
    // goes ahead over it.
    if (n == 0) return {};
    // tries counts pops since the last write; after n pops that met only checked-out entries,
    // spill gives up and reports success.
    std::size_t tries = 0;
    bool wrote = false;
    while (!wrote) {
      ++tries;
      auto entry = cache.pop_lowest_priority();  // none once only stale keys remain
      if (!entry) return {};
      const std::uint64_t offset = entry->first;
      SharedPageBuffer& buffer = entry->second.buffer;
      if (buffer == nullptr) {
        // Checked out: back in as a new entry at the end of the queue.
        cache.insert(offset, CachedPage());
        if (tries == n) return {};
        continue;
      }
      if (io_failed()) {
        // On failure the page goes back in as a fresh entry, so it stays dirty and charged, only
        // moved to the end of the queue.
        cache.insert(offset, std::move(buffer));
        return std::unexpected(StorageError::previous_io());
      }
      if (auto w = backend_->write(offset, *buffer); !w) {
        cache.insert(offset, std::move(buffer));
        return std::unexpected(fail(std::move(w.error())));
      }
      // A spilled page does not enter the read cache.
      write_buffer_bytes_.fetch_sub(buffer->size());
      // The popped entry is not put back, so a written page leaves the write buffer. Example: len
      // 8 with 4-byte pages writes two pages and returns.
      freed += buffer->size();
      if (freed >= len) return {};
      wrote = true;
    }
  }
}

StorageResult<void> PagedCachedFile::flush_write_buffer() {
  std::lock_guard guard(write_buffer_->mutex);
  auto& cache = write_buffer_->cache;

  // Written in offset order: the write order carries no meaning, but sequential writes are kinder
  // to the disk, and adjacent pages can share a call.
  std::vector<std::pair<std::uint64_t, SharedPageBuffer*>> pages;
  pages.reserve(cache.size());
  // These pointers into the entries stay valid because the cache is not changed until every write
  // is done; a failed write returns with every entry as it was.
  cache.for_each([&](std::uint64_t offset, CachedPage& page) {
    PELM_ASSERT(page.buffer != nullptr, "page at offset {} is checked out during a flush", offset);
    pages.emplace_back(offset, &page.buffer);
  });
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Pages that follow each other in the file go out in one gathered write.
  std::vector<std::span<const std::uint8_t>> run;
  for (std::size_t i = 0; i < pages.size();) {
    const std::uint64_t start = pages[i].first;
    run.clear();
    std::uint64_t end = start;
    // A run grows while the next offset is where the previous page ends. Example: 4096-byte pages
    // at 0, 4096 and 12288: the first two go in one gathered write, the third alone.
    while (i < pages.size() && pages[i].first == end && run.size() < kMaxGatheredPages) {
      const PageBuffer& bytes = **pages[i].second;
      run.emplace_back(bytes.data(), bytes.size());
      end += bytes.size();
      ++i;
    }
    if (io_failed()) return std::unexpected(StorageError::previous_io());
    auto w = run.size() == 1 ? backend_->write(start, run.front()) : backend_->write_gathered(start, run);
    // Runs already written stay buffered on failure and are written again by the next flush.
    if (!w) return std::unexpected(fail(std::move(w.error())));
  }

  bool full = false;
  for (const auto& [offset, buffer] : pages) {
    // Every buffer is moved out, even after the budget is full, so the pages that do not fit are
    // released here instead of cached.
    SharedPageBuffer page = std::move(*buffer);
    if (full) continue;
    const std::size_t size = page->size();
    // Unlike a read miss, this evicts nothing: from the first page that does not fit, that page
    // and every later one is dropped, as they are in the file now.
    if (read_cache_bytes_.fetch_add(size) + size > max_read_cache_bytes_) {
      read_cache_bytes_.fetch_sub(size);
      full = true;
      continue;
    }
    Shard& s = shard(offset);
    std::unique_lock shard_guard(s.lock);
    if (auto replaced = s.cache.insert(offset, std::move(page))) {
      read_cache_bytes_.fetch_sub((*replaced)->size());
    }
  }
  // Zero is exact: no WritablePage is alive and write() charges only under the held mutex, so
  // every charged byte belonged to a page written above. Each page reached the file first, so a
  // reader that sees zero finds it in the read cache or the file.
  write_buffer_bytes_.store(0);
  cache.clear();
  return {};
}

StorageResult<void> PagedCachedFile::flush(bool eventual) {
  // Nothing is synced unless every dirty page reached the file.
  if (auto r = flush_write_buffer(); !r) return r;
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  if (auto s = backend_->sync_data(eventual); !s) return std::unexpected(fail(std::move(s.error())));
  return {};
}

StorageResult<void> PagedCachedFile::resize(std::uint64_t len) {
  // The read cache is dropped before the length changes, even when set_len then fails, so no page
  // past a shrunk end is served from memory.
  invalidate_cache_all();
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  if (auto r = backend_->set_len(len); !r) return std::unexpected(fail(std::move(r.error())));
  return {};
}

bool PagedCachedFile::read_cache_may_hold(const Shard& s, std::uint64_t offset) {
  std::shared_lock guard(s.lock);
  return s.cache.contains(offset);
}

void PagedCachedFile::invalidate_cache(std::uint64_t offset, std::size_t len) {
  Shard& s = shard(offset);
  if (!read_cache_may_hold(s, offset)) return;
  std::unique_lock guard(s.lock);
  if (auto removed = s.cache.remove(offset)) {
    PELM_ASSERT((*removed)->size() == len, "cache inconsistency {} != {} for offset {}", len, (*removed)->size(),
                offset);
    read_cache_bytes_.fetch_sub(len);
  }
}

void PagedCachedFile::invalidate_cache_all() {
  // Each shard is cleared under its own lock in turn, not all at once, so while the loop runs a
  // reader may cache a page in a shard already cleared.
  for (Shard& s : shards_) {
    std::unique_lock guard(s.lock);
    std::size_t dropped = 0;
    s.cache.for_each([&](std::uint64_t, const CachedPage& page) { dropped += page.size; });
    s.cache.clear();
    read_cache_bytes_.fetch_sub(dropped);
  }
}

void PagedCachedFile::cancel_pending_write(std::uint64_t offset) {
  PELM_ASSERT(offset % page_size_ == 0, "offset {} is not a multiple of the page size {}", offset, page_size_);
  std::lock_guard guard(write_buffer_->mutex);
  if (auto removed = write_buffer_->cache.remove(offset)) {
    PELM_ASSERT(removed->buffer != nullptr, "page at offset {} is cancelled while checked out", offset);
    write_buffer_bytes_.fetch_sub(removed->size);
  }
}

bool PagedCachedFile::read_cache_contains(std::uint64_t offset) const {
  const Shard& s = shard(offset);
  std::shared_lock guard(s.lock);
  return s.cache.contains(offset);
}

bool PagedCachedFile::write_buffer_contains(std::uint64_t offset) const {
  std::lock_guard guard(write_buffer_->mutex);
  return write_buffer_->cache.contains(offset);
}

}  // namespace pelm
