// Point lookups and full scans over trees of 10^6 entries held in the in-memory page store, so
// that the figures measure the tree code (page search, guards, cursors) rather than the disk.
//   u64 -> u64:              8-byte keys and values, fixed widths
//   &str -> &[u8]:           16-character keys, 32-byte values, both variable
// Also the cost of building such a tree by random inserts in one transaction.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "pelm/testing/fake_transactional_memory.h"
#include "tree_store/btree.h"

namespace pelm {
namespace {

// Every tree holds this many entries, and each full scan checks its count against it.
constexpr std::size_t kEntries = 1'000'000;

// A fixed multiply and modulus scramble i so key order differs from index order, then '#' pads to
// 16 characters: i = 0 gives "key-0###########". The number has at most 10 digits, so "key-" plus
// it is at most 14 characters and resize only pads.
std::string text_key(std::uint64_t i) {
  std::string s = "key-" + std::to_string(i * 2654435761u % 1000000007u);
  s.resize(16, '#');
  return s;
}

// mem owns the tree's pages, root is set once the build commits, and keys keeps the shuffled
// insertion order, reused as lookup order.
struct Built {
  std::shared_ptr<testing::FakeTransactionalMemory> mem = testing::FakeTransactionalMemory::create();
  std::optional<BtreeHeader> root;
  std::vector<std::uint64_t> keys;
};

// Inserts every key in random order in one transaction, computes the checksums and commits.
template <StoredKey K, StoredValue V, class MakeKey, class MakeValue>
std::unique_ptr<Built> build(MakeKey make_key, MakeValue make_value) {
  auto built = std::make_unique<Built>();
  built->mem->set_stale_fresh_blocks(false);
  built->keys.resize(kEntries);
  std::iota(built->keys.begin(), built->keys.end(), 0);
  // The fixed seed 42 gives the same insertion order on every run.
  std::shuffle(built->keys.begin(), built->keys.end(), std::mt19937_64(42));
  auto freed = std::make_shared<FreedPagesList>();
  auto allocated = std::make_shared<AllocatedPagesTracker>(PageTrackerPolicy::ignore());
  // A nullopt root starts the mutable tree empty.
  BtreeMut<K, V> tree(std::nullopt, nullptr, built->mem, freed, allocated);
  for (const std::uint64_t i : built->keys) {
    const auto key = make_key(i);
    const auto value = make_value(i);
    auto r = tree.insert(key, value);
    if (!r) std::abort();
  }
  // Checksums of dirty pages are computed once after all inserts, giving the header that read
  // trees later open from.
  auto header = tree.finalize_dirty_checksums();
  if (!header) std::abort();
  built->root = *header;
  built->mem->commit();
  return built;
}

const Built& u64_tree() {
  // A function-local static is built once on first call and shared by the lookup and scan
  // benchmarks; each value is 3 × key, e.g. key 7 holds 21.
  static const auto built =
      build<std::uint64_t, std::uint64_t>([](std::uint64_t i) { return i; }, [](std::uint64_t i) { return i * 3; });
  return *built;
}

const Built& text_tree() {
  // value is static and initialized before built, so the views the build takes point at live
  // bytes.
  static const std::vector<std::uint8_t> value(32, 0x5A);
  static const auto built = build<std::string_view, ByteView>([](std::uint64_t i) { return text_key(i); },
                                                              [](std::uint64_t) { return ByteView(value); });
  return *built;
}

void BM_PointLookupU64(benchmark::State& state) {
  const Built& b = u64_tree();
  auto tree = Btree<std::uint64_t, std::uint64_t>::create(b.root, PageHint::Clean, nullptr, b.mem);
  std::size_t i = 0;
  std::uint64_t sum = 0;
  for (auto _ : state) {
    // Lookups follow the insertion order and wrap after kEntries: i = 1000000 picks keys[0] again.
    auto found = tree->get(b.keys[i++ % kEntries]);
    sum += *(*found)->value();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointLookupU64);

void BM_PointLookupText(benchmark::State& state) {
  const Built& b = text_tree();
  auto tree = Btree<std::string_view, ByteView>::create(b.root, PageHint::Clean, nullptr, b.mem);
  // 65536 keys are formatted ahead so string building stays out of the timed loop.
  std::vector<std::string> keys(1 << 16);
  for (std::size_t j = 0; j < keys.size(); ++j) keys[j] = text_key(b.keys[j]);
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // keys.size() is a power of two, so masking with size − 1 wraps: i = 65537 picks keys[1].
    auto found = tree->get(keys[i++ & (keys.size() - 1)]);
    bytes += (*found)->bytes().size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointLookupText);

// Tree is the accessor of a shared tree, so one template serves both key shapes.
template <const Built& (*Tree)(), class K, class V>
void full_scan(benchmark::State& state) {
  const Built& b = Tree();
  auto tree = Btree<K, V>::create(b.root, PageHint::Clean, nullptr, b.mem);
  for (auto _ : state) {
    auto range = tree->range();
    std::size_t n = 0;
    std::size_t bytes = 0;
    while (auto item = range->next()) {
      bytes += (*item)->value().size();
      ++n;
    }
    // A walk that meets other than kEntries entries marks the run as failed instead of reporting
    // its time.
    if (n != kEntries) state.SkipWithError("scan lost entries");
    benchmark::DoNotOptimize(bytes);
  }
  // Each iteration visits kEntries entries, so throughput counts entries, not scans.
  state.SetItemsProcessed(state.iterations() * kEntries);
}
void BM_FullScanU64(benchmark::State& state) { full_scan<u64_tree, std::uint64_t, std::uint64_t>(state); }
void BM_FullScanText(benchmark::State& state) { full_scan<text_tree, std::string_view, ByteView>(state); }
BENCHMARK(BM_FullScanU64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScanText)->Unit(benchmark::kMillisecond);

void BM_BuildByRandomInsertsU64(benchmark::State& state) {
  for (auto _ : state) {
    auto built =
        build<std::uint64_t, std::uint64_t>([](std::uint64_t i) { return i; }, [](std::uint64_t i) { return i; });
    benchmark::DoNotOptimize(built->root);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
// One iteration, since each builds 10^6 entries; the build is destroyed inside the loop, so its
// teardown is timed too.
BENCHMARK(BM_BuildByRandomInsertsU64)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace pelm

BENCHMARK_MAIN();
