#include "page_store/page_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <utility>
#include <atomic>
#include <functional>
#include <iterator>
#include <cstdint>
#include <mutex>

namespace pelm::page_memory {

void sort_blocks_descending(std::span<void*> blocks, std::vector<void*>& scratch) {
  // A closed database frees tens of thousands of blocks at once, in hash order; a comparison sort
  // of them measured a few per cent of the next cold scan. Below this many, it is the cheaper.
  constexpr std::size_t kRadixFrom = 512;
  if (blocks.size() < kRadixFrom) {
    std::sort(blocks.begin(), blocks.end(), std::greater<>());
    return;
  }
  // Ascending keys are descending addresses: the distance below the highest block, in blocks.
  const auto address = [](void* block) { return reinterpret_cast<std::uintptr_t>(block); };
  const std::uintptr_t top = address(*std::max_element(blocks.begin(), blocks.end()));
  std::uintptr_t spread = 0;
  for (void* block : blocks) spread = std::max(spread, top - address(block));
  const auto key = [&](void* block) { return (top - address(block)) / kPageBlock; };
  constexpr int kDigitBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  const int key_bits = std::bit_width(spread / kPageBlock);
  scratch.resize(blocks.size());
  std::span<void*> from = blocks;
  std::span<void*> to(scratch.data(), scratch.size());
  for (int shift = 0; shift < key_bits; shift += kDigitBits) {
    std::array<std::size_t, kBuckets> start{};
    for (void* block : from) ++start[(key(block) >> shift) & (kBuckets - 1)];
    std::size_t sum = 0;
    for (std::size_t& n : start) sum += std::exchange(n, sum);
    for (void* block : from) to[start[(key(block) >> shift) & (kBuckets - 1)]++] = block;
    std::swap(from, to);
  }
  if (from.data() != blocks.data()) std::copy(from.begin(), from.end(), blocks.begin());
}

namespace {

constexpr std::size_t kSlab = std::size_t{2} << 20;
// A thread keeps at most kLocalMax free blocks and moves kBatch at a time to or from the pool.
constexpr std::size_t kLocalMax = 256;
constexpr std::size_t kBatch = 128;
// Free blocks the pool keeps in memory: what one database's default read cache and write buffer
// hold together (1 GiB). Beyond that their pages go back to the system.
constexpr std::size_t kMaxResidentFree = (std::size_t{1} << 30) / kPageBlock;

// The blocks no thread holds. Never destroyed: buffers may still be freed while the process ends.
// Free blocks are handed out in ascending address order, so that pages loaded one after another
// (a scan) lie one after another in memory: their page-table entries then share cache lines,
// which a later scan over blocks recycled in the order they were freed misses page by page.
struct Pool {
  std::mutex mutex;
  std::vector<void*> resident;  // free blocks with their memory, descending: the lowest last
  std::vector<void*> recent;    // freed since: descending up to recent_sorted, then any order
  std::size_t recent_sorted = 0;
  std::vector<void*> released;  // free blocks whose pages were given back: they fault in again
  std::vector<void*> scratch;   // for sorting
  std::byte* slab_next = nullptr;
  std::byte* slab_end = nullptr;
  std::atomic<std::size_t> in_use{0};
};

Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

// A new slab. Not advised for huge pages: a fresh huge page is cleared at its first touch, which
// measured slower than faulting the slab in page by page as it is used.
std::byte* map_slab() {
  void* mem = ::mmap(nullptr, kSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::byte*>(mem);
}

// Brings `recent` into descending order, and into `resident` once it is no longer small beside
// it, so that keeping the order costs a constant per block.
void order_free_blocks(Pool& p) {
  auto& r = p.recent;
  if (p.recent_sorted < r.size()) {
    const auto middle = r.begin() + static_cast<std::ptrdiff_t>(p.recent_sorted);
    sort_blocks_descending(std::span<void*>(&*middle, static_cast<std::size_t>(r.end() - middle)), p.scratch);
    std::inplace_merge(r.begin(), middle, r.end(), std::greater<>());
    p.recent_sorted = r.size();
  }
  if (r.empty() || r.size() * 8 < p.resident.size()) return;
  std::vector<void*> merged;
  merged.reserve(p.resident.size() + r.size());
  std::merge(p.resident.begin(), p.resident.end(), r.begin(), r.end(), std::back_inserter(merged), std::greater<>());
  p.resident.swap(merged);
  r.clear();
  p.recent_sorted = 0;
}

// Fills `out` with up to `want` free blocks from the pool (at least one), in ascending address
// order within each source.
std::size_t take_from_pool(void** out, std::size_t want) {
  Pool& p = pool();
  std::lock_guard guard(p.mutex);
  order_free_blocks(p);
  std::size_t n = 0;
  for (auto* list : {&p.recent, &p.resident, &p.released}) {
    while (n < want && !list->empty()) {
      out[n++] = list->back();
      list->pop_back();
    }
  }
  p.recent_sorted = std::min(p.recent_sorted, p.recent.size());
  while (n < want) {
    if (p.slab_next == p.slab_end) {
      if (n > 0) break;
      p.slab_next = map_slab();
      p.slab_end = p.slab_next + kSlab;
    }
    out[n++] = p.slab_next;
    p.slab_next += kPageBlock;
  }
  return n;
}

void give_to_pool(void* const* blocks, std::size_t count) noexcept {
  Pool& p = pool();
  std::size_t keep = count;
  {
    std::lock_guard guard(p.mutex);
    const std::size_t held = p.resident.size() + p.recent.size();
    keep = std::min(count, held < kMaxResidentFree ? kMaxResidentFree - held : 0);
    try {
      p.recent.insert(p.recent.end(), blocks, blocks + keep);
    } catch (...) {
      keep = 0;
    }
  }
  if (keep == count) return;
  for (std::size_t i = keep; i < count; ++i) ::madvise(blocks[i], kPageBlock, MADV_DONTNEED);
  std::lock_guard guard(p.mutex);
  try {
    p.released.insert(p.released.end(), blocks + keep, blocks + count);
  } catch (...) {
    // Out of memory for the list itself: these blocks are lost to the pool, not to correctness.
  }
}

// The calling thread's free blocks. Plain thread-locals, so that a block freed while the thread
// ends (after its Flusher ran) still finds valid storage; `closed` then sends it to the pool.
thread_local void* t_blocks[kLocalMax];
thread_local std::size_t t_count = 0;
thread_local bool t_closed = false;

// Gives the thread's blocks back when the thread ends.
struct Flusher {
  Flusher() noexcept = default;
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  ~Flusher() {
    give_to_pool(t_blocks, t_count);
    t_count = 0;
    t_closed = true;
  }
};
thread_local Flusher t_flusher;

// Makes sure the thread's blocks go back when it ends, before it first holds any.
void register_thread() noexcept { (void)&t_flusher; }

}  // namespace

void* allocate_block() {
  if (t_count == 0) {
    if (t_closed) {
      void* block = nullptr;
      take_from_pool(&block, 1);
      pool().in_use.fetch_add(1, std::memory_order_relaxed);
      return block;
    }
    register_thread();
    t_count = take_from_pool(t_blocks, kBatch);
    std::reverse(t_blocks, t_blocks + t_count);  // taken from the end: the lowest address first
  }
  pool().in_use.fetch_add(1, std::memory_order_relaxed);
  return t_blocks[--t_count];
}

void free_block(void* block) noexcept {
  pool().in_use.fetch_sub(1, std::memory_order_relaxed);
  if (t_closed) {
    give_to_pool(&block, 1);
    return;
  }
  if (t_count == 0) register_thread();
  if (t_count == kLocalMax) {
    give_to_pool(t_blocks + kLocalMax - kBatch, kBatch);
    t_count -= kBatch;
  }
  t_blocks[t_count++] = block;
}

std::size_t blocks_in_use() noexcept { return pool().in_use.load(std::memory_order_relaxed); }

std::size_t release_free_blocks() noexcept {
  Pool& p = pool();
  std::vector<void*> resident;
  std::vector<void*> recent;
  {
    std::lock_guard guard(p.mutex);
    resident.swap(p.resident);
    recent.swap(p.recent);
    p.recent_sorted = 0;
  }
  // Outside the lock, so that allocations meanwhile are served from the slab and the released
  // blocks. Runs of adjacent blocks go back in one call each.
  std::size_t count = 0;
  for (std::vector<void*>* list : {&resident, &recent}) {
    std::vector<void*>& blocks = *list;
    try {
      std::vector<void*> scratch;
      sort_blocks_descending(blocks, scratch);
    } catch (...) {
      // Unsorted, the runs are only shorter.
    }
    for (std::size_t end = blocks.size(); end > 0;) {
      std::size_t begin = end - 1;  // blocks[begin] is the lowest address of the run
      while (begin > 0 &&
             static_cast<std::byte*>(blocks[begin - 1]) == static_cast<std::byte*>(blocks[begin]) + kPageBlock) {
        --begin;
      }
      ::madvise(blocks[end - 1], (end - begin) * kPageBlock, MADV_DONTNEED);
      end = begin;
    }
    count += blocks.size();
  }
  std::lock_guard guard(p.mutex);
  try {
    p.released.insert(p.released.end(), resident.begin(), resident.end());
    p.released.insert(p.released.end(), recent.begin(), recent.end());
  } catch (...) {
    // Out of memory for the list itself: these blocks are lost to the pool, not to correctness.
  }
  return count;
}

}  // namespace pelm::page_memory
