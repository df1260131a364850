// The built-in corpus import in its two halves, beside a raw engine insert of the same rows:
//   parse        inflate + line parse of the built-in member (parse_member)
//   insert       CorpusStorage::insert_batch of the parsed pairs into a fresh store, commit included
//   raw_insert   the same rows (id -> question NUL answer) written straight through pelm in one
//                transaction, the floor the store's insert is judged against
//   import       import_corpus end to end (parse, open, count, insert, commit)
// then the peak resident-set growth of one import and the ratios the import is judged by:
// the whole import under 1 s (on 8 cores; the figure is printed with nproc) and
// insert >= 0.8 x the raw insert rate.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kavo/builtin_corpus.h"
#include "pelm/database.h"
#include "storage/corpus_import.h"

namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::map<std::string, double> g_seconds;  // best wall time of each benchmark

const Pairs& pairs() {
  static const Pairs p = kavo::storage::parse_member(kavo::builtin_corpus::member()).value();
  return p;
}

struct ScratchDir {
  ScratchDir() {
    char pattern[] = "/tmp/kavo-corpus-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~ScratchDir() { fs::remove_all(path); }
  fs::path path;
};

void record(const std::string& name, double secs) {
  auto [it, fresh] = g_seconds.emplace(name, secs);
  if (!fresh && secs < it->second) it->second = secs;
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto parsed = kavo::storage::parse_member(kavo::builtin_corpus::member());
    benchmark::DoNotOptimize(parsed);
    record("parse", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs().size()));
}

void BM_Insert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    auto store = kavo::storage::CorpusStorage::open((dir.path / "corpus.pelm").string()).value();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto n = store.insert_batch(pairs());
    record("insert", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!n) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs().size()));
}

void BM_RawInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    auto db = pelm::Database::create(dir.path / "raw.pelm").value();
    std::vector<std::string> values;
    values.reserve(pairs().size());
    for (const auto& [q, a] : pairs()) values.push_back(q + '\0' + a);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto txn = db.begin_write().value();
    {
      auto table = txn.open_table<std::uint64_t, std::string_view>("qa").value();
      for (std::uint64_t id = 0; id < values.size(); ++id) table.insert(id, values[id]).value();
    }
    txn.commit().value();
    record("raw_insert", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs().size()));
}

void BM_Import(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    kavo::storage::CorpusSlot slot;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto n = kavo::storage::import_corpus(kavo::builtin_corpus::member(), (dir.path / "corpus.pelm").string(), slot,
                                          [](const kavo::storage::ImportUpdate&) {});
    record("import", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!n) state.SkipWithError("import failed");
  }
}

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// VmHWM or VmRSS of this process, in bytes.
std::uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The peak growth of one import, measured first, before the other runs raise the mark.
  std::uint64_t before = status_bytes("VmHWM:");
  {
    ScratchDir dir;
    kavo::storage::CorpusSlot slot;
    kavo::storage::import_corpus(kavo::builtin_corpus::member(), (dir.path / "corpus.pelm").string(), slot,
                                 [](const kavo::storage::ImportUpdate&) {})
        .value();
  }
  std::uint64_t after = status_bytes("VmHWM:");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double rows = static_cast<double>(pairs().size());
  const double insert_rate = rows / g_seconds["insert"];
  const double raw_rate = rows / g_seconds["raw_insert"];
  std::printf("\ncores (nproc): %u; %zu pairs, member %zu B, text %llu B\n", std::thread::hardware_concurrency(),
              pairs().size(), kavo::builtin_corpus::member().size(),
              static_cast<unsigned long long>(kavo::builtin_corpus::kTextBytes));
  std::printf("%-12s %10s %14s\n", "stage", "best s", "rows/s");
  for (const char* name : {"parse", "insert", "raw_insert", "import"}) {
    std::printf("%-12s %10.3f %14.0f\n", name, g_seconds[name], rows / g_seconds[name]);
  }
  std::printf("peak RSS growth of one import: %.1f MiB\n", static_cast<double>(after - before) / 1048576.0);
  std::printf("goal import < 1 s: %.3f s -> %s\n", g_seconds["import"], g_seconds["import"] < 1.0 ? "met" : "missed");
  std::printf("goal insert >= 0.8 x raw: %.2f x -> %s\n", insert_rate / raw_rate,
              insert_rate >= 0.8 * raw_rate ? "met" : "missed");
  return 0;
}
