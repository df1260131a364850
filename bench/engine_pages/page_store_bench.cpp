// Page-store hot paths: cached page reads from 1 to 8 threads, allocate/free of mixed orders,
// and the bitmap search behind every allocation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "page_store/bitmap.h"
#include "page_store/buddy_allocator.h"
#include "page_store/transactional_memory.h"
#include "pelm/testing/simulated_disk.h"

namespace pelm {
namespace {

constexpr std::size_t kCachedPages = 4096;  // 16 MiB of committed pages

// One store shared by every thread of the read benchmarks: pages committed and held in the read
// cache, so the benchmark measures the cache, not the disk.
struct CachedStore {
  CachedStore() {
    disk = testing::SimulatedDisk::create();
    store = *TransactionalMemory::open(disk->backend());
    (void)store->begin_writable();
    auto policy = PageTrackerPolicy::ignore();
    for (std::size_t i = 0; i < kCachedPages; ++i) {
      auto page = store->allocate(4096, policy);
      page->memory_mut()[0] = static_cast<std::uint8_t>(i);
      pages.push_back(page->page_number());
    }
    (void)store->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(1), false, false);
  }
  std::shared_ptr<testing::SimulatedDisk> disk;
  std::shared_ptr<TransactionalMemory> store;
  std::vector<PageNumber> pages;
};

CachedStore& cached_store() {
  static CachedStore s;
  return s;
}

void BM_CachedPageRead(benchmark::State& state, PageHint hint) {
  CachedStore& s = cached_store();
  std::minstd_rand rng(static_cast<unsigned>(state.thread_index() + 1));
  std::uint64_t sum = 0;
  for (auto _ : state) {
    const PageNumber p = s.pages[rng() % s.pages.size()];
    auto page = s.store->get_page_extended(p, hint);
    sum += page->memory()[0];
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_CachedPageRead, clean, PageHint::Clean)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_CachedPageRead, write_buffer_first, PageHint::None)->ThreadRange(1, 8)->UseRealTime();

// Allocate blocks of orders 0-4 until about `live` are held, freeing a random one each step.
void BM_BuddyAllocFreeMixedOrders(benchmark::State& state) {
  BuddyAllocator allocator(1u << 20, 1u << 20);
  std::minstd_rand rng(1);
  std::vector<std::pair<std::uint32_t, std::uint8_t>> live;
  const auto target = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    if (live.size() >= target) {
      const std::size_t i = rng() % live.size();
      allocator.free(live[i].first, live[i].second);
      live[i] = live.back();
      live.pop_back();
    }
    const auto order = static_cast<std::uint8_t>(rng() % 5);
    if (auto p = allocator.alloc(order)) live.emplace_back(*p, order);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuddyAllocFreeMixedOrders)->Arg(1000)->Arg(50000);

// The same through the page store: state lock, region tracker, uncommitted set, write-buffer
// checkout and the immediate free of an uncommitted page.
void BM_PageStoreAllocFreeMixedOrders(benchmark::State& state) {
  auto disk = testing::SimulatedDisk::create();
  auto store = *TransactionalMemory::open(disk->backend());
  (void)store->begin_writable();
  auto policy = PageTrackerPolicy::track();
  std::minstd_rand rng(1);
  std::vector<PageNumber> live;
  for (auto _ : state) {
    if (live.size() >= 256) {
      const std::size_t i = rng() % live.size();
      store->free_if_uncommitted(live[i], policy);
      live[i] = live.back();
      live.pop_back();
    }
    const std::size_t bytes = std::size_t{4096} << (rng() % 4);
    live.push_back(store->allocate(bytes, policy)->page_number());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageStoreAllocFreeMixedOrders);

// find_first_unset over 2^20 bits with one clear bit at a chosen position.
void BM_FindFirstUnset(benchmark::State& state) {
  BtreeBitmap bitmap(1u << 20);
  bitmap.clear(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bitmap.find_first_unset());
}
BENCHMARK(BM_FindFirstUnset)->Arg(0)->Arg(1 << 19)->Arg((1 << 20) - 1);

void BM_FindFirstUnsetFull(benchmark::State& state) {
  BtreeBitmap bitmap(1u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(bitmap.find_first_unset());
}
BENCHMARK(BM_FindFirstUnsetFull);

}  // namespace
}  // namespace pelm

BENCHMARK_MAIN();
