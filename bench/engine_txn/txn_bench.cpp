// Transactions on a real file (the directory of PELM_BENCH_DIR, else the temp directory): durable
// single-put commits, a bulk load in one transaction, begin_read, point reads through read-only
// tables from 1 to 8 threads, and a full scan.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "pelm/database.h"

namespace pelm {
namespace {

using Text = std::string_view;
constexpr TableDefinition<ByteView, ByteView> kRows("rows");

// Puts the process id into the file name so that separate runs sharing one directory never open
// each other's file. For example, pid 4242 and name "bulk" give pelm_txn_bench_4242_bulk.pelm.
std::filesystem::path bench_path(std::string_view name) {
  const char* dir = std::getenv("PELM_BENCH_DIR");
  const std::filesystem::path base = dir ? dir : std::filesystem::temp_directory_path();
  return base / fmt::format("pelm_txn_bench_{}_{}.pelm", ::getpid(), name);
}

// A fresh file per benchmark, removed afterwards.
struct ScratchDatabase {
  explicit ScratchDatabase(std::string_view name) : path(bench_path(name)) {
    // Deletes any file left at this path by an earlier run, so create always starts from no file.
    std::filesystem::remove(path);
    // The result of create is dereferenced and its value moved into the optional.
    db.emplace(std::move(*Database::create(path)));
  }
  ~ScratchDatabase() {
    // Closes the database before its file is deleted.
    db.reset();
    std::filesystem::remove(path);
  }
  std::filesystem::path path;
  // Held in an optional so the destructor can close the database at a chosen point, ahead of the
  // file removal.
  std::optional<Database> db;
};

// 16-byte keys and 100-byte values, the shape of the engine comparison.
std::array<std::uint8_t, 16> key_of(std::uint64_t i) {
  std::array<std::uint8_t, 16> k{};
  // Multiplying scatters the first eight bytes, so consecutive i do not produce keys whose leading
  // bytes count upward.
  const std::uint64_t mixed = i * 0x9E3779B97F4A7C15ull;
  for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(mixed >> (56 - 8 * b));
  // The last eight bytes are i in big-endian order, so two distinct i always give distinct keys.
  // For example, i = 1 ends in seven zero bytes followed by 0x01.
  for (int b = 0; b < 8; ++b) k[8 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
  return k;
}
// Every row stores the same 100 bytes, each 0x5A.
const std::vector<std::uint8_t> kValue(100, 0x5A);

// Inserts all rows in one write transaction with a single commit. The results of insert and commit
// are discarded.
void load(const Database& db, std::uint64_t rows) {
  auto txn = db.begin_write();
  auto table = txn->open_table(kRows);
  for (std::uint64_t i = 0; i < rows; ++i) (void)table->insert(key_of(i), kValue);
  (void)txn->commit();
}

// Keys cycle through 10,000 values, so after the first 10,000 iterations each insert lands on a
// key that is already stored.
void BM_DurableSinglePutCommit(benchmark::State& state) {
  ScratchDatabase scratch("commits");
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto txn = scratch.db->begin_write();
    {
      auto table = txn->open_table(kRows);
      (void)table->insert(key_of(i++ % 10000), kValue);
    }
    if (!txn->commit()) state.SkipWithError("commit failed");
  }
  // With kIsRate, the iteration count is divided by the elapsed time, giving commits per second.
  state.counters["commits/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DurableSinglePutCommit)->UseRealTime();

void BM_BulkInsertOneTransaction(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    // Creating the file stays outside the timing. The destructor runs at the end of the loop body
    // while timing is on, so closing and removing the file are counted.
    state.PauseTiming();
    ScratchDatabase scratch("bulk");
    state.ResumeTiming();
    load(*scratch.db, rows);
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulkInsertOneTransaction)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One loaded file shared by the read benchmarks.
constexpr std::uint64_t kReadRows = 200000;
// Built on the first call and never destroyed, so it lives for the rest of the process. Static
// local initialization runs once even when benchmark threads call this together.
ScratchDatabase& loaded() {
  static ScratchDatabase* scratch = [] {
    auto* s = new ScratchDatabase("reads");
    load(*s->db, kReadRows);
    return s;
  }();
  return *scratch;
}

// Times begin_read alone. Each snapshot is released at the end of its iteration.
void BM_BeginRead(benchmark::State& state) {
  const Database& db = *loaded().db;
  for (auto _ : state) {
    auto snapshot = db.begin_read();
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_BeginRead)->ThreadRange(1, 8)->UseRealTime();

void BM_PointRead(benchmark::State& state) {
  const Database& db = *loaded().db;
  // The snapshot and table are opened once per thread, outside the loop, so only get is timed.
  auto snapshot = db.begin_read();
  auto table = snapshot->open_table(kRows);
  // Seeding with thread_index + 1 gives each thread its own key sequence.
  std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 1);
  // The range matches the keys load inserted, so every get targets a stored row.
  std::uniform_int_distribution<std::uint64_t> pick(0, kReadRows - 1);
  for (auto _ : state) {
    auto value = table->get(key_of(pick(rng)));
    benchmark::DoNotOptimize(value);
  }
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PointRead)->ThreadRange(1, 8)->UseRealTime();

// Snapshot, table and iterator are opened inside the timed loop, so their cost is part of each
// scan.
void BM_FullScan(benchmark::State& state) {
  const Database& db = *loaded().db;
  for (auto _ : state) {
    auto snapshot = db.begin_read();
    auto table = snapshot->open_table(kRows);
    auto range = table->iter();
    std::uint64_t n = 0;
    while (auto entry = range->next()) n += entry->has_value();
    if (n != kReadRows) state.SkipWithError("short scan");
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kReadRows * state.iterations()), benchmark::Counter::kIsRate);
}
// Runs single-threaded without UseRealTime, so the reported time is CPU time.
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelm

BENCHMARK_MAIN();
