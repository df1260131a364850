// The retrieval core's two hot paths against the engine beneath them, side by side in one run:
//
//   warm embed_cached: AppState::embed_cached at 1, 32 and 256 texts per call over a cache of
//     ENTRIES entries at quality 1, every text a hit, against raw engine point reads of the
//     same 33-byte keys (keys computed beforehand, one read transaction per batch). Goal: at
//     least 0.7 x the raw rate at 32 and at 256 texts.
//   namespace load: NamespaceState::open of a DOCS-document namespace at quality 1 (texts of
//     about 200 bytes, half with metadata), against a plain full scan of its three tables from
//     a fresh open. Goal: at most 2 x the scan's time.
//
// The two sides take turns in rounds and each figure is the median over the rounds, so load
// from elsewhere on the machine weighs on both alike. The run ends with the ratios, each goal
// marked met or missed.
//
// Environment: NSBENCH_ENTRIES (100,000), NSBENCH_DOCS (100,000), NSBENCH_ROUNDS (5),
// NSBENCH_DIR (where the files go; default TMPDIR or /tmp), NSBENCH_COLD (1: before each
// side of a load round, the store's pages leave the operating system's cache too, so both
// read from the disk).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "namespace.h"
#include "state.h"
#include "storage/db.h"
#include "storage/embedding_cache.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr double kEmbedGoal = 0.7;  // ours / raw rate, at 32 and 256 texts
constexpr double kLoadGoal = 2.0;   // ours / scan time
constexpr std::size_t kBatchSizes[] = {1, 32, 256};

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  return static_cast<std::size_t>(std::strtoull(raw, nullptr, 10));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Asks the kernel to drop the file's cached pages (it is not written to, so all are clean).
void evict_from_page_cache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A scratch directory, removed at the end.
struct Scratch {
  fs::path path;
  Scratch() {
    const char* base = std::getenv("NSBENCH_DIR");
    if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nsbench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::map<std::string, double>& figures() {
  static std::map<std::string, double> f;
  return f;
}

std::vector<float> vector_of(std::size_t seed) {
  std::vector<float> v(384);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>((seed * 31 + k * 7) % 1000) / 1000.0f - 0.5f;
  return v;
}

// ---- warm embed_cached against raw point reads ----

void measure_embed(benchmark::State& bench) {
  const std::size_t entries = env_size("NSBENCH_ENTRIES", 100000);
  const std::size_t rounds = env_size("NSBENCH_ROUNDS", 5);
  Scratch scratch;
  auto cache = kavo::storage::EmbeddingCache::open(scratch.path / "embedding_cache.pelm");
  auto namespaces = kavo::NamespaceManager::open(scratch.path / "data");
  if (!cache || !namespaces) {
    bench.SkipWithError("cannot open the stores");
    return;
  }
  std::vector<std::string> texts(entries);
  for (std::size_t i = 0; i < entries; ++i) texts[i] = fmt::format("cached text number {} of the benchmark", i);
  for (std::size_t start = 0; start < entries; start += 10000) {
    const std::size_t n = std::min<std::size_t>(10000, entries - start);
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < n; ++i) vectors.push_back(vector_of(start + i));
    (*cache)->put_batch(std::span(texts).subspan(start, n), vectors, 1);
  }
  if ((*cache)->count() != entries) {
    bench.SkipWithError("the cache was not filled");
    return;
  }
  asio::io_context io;
  // No daemon client: every text is a hit, so none is needed.
  // The corpus store opens under the scratch directory, never in the working directory.
  kavo::AppState state(1, *namespaces, (scratch.path / "corpus.pelm").string(), *cache, kavo::ProcClient::standalone(),
                       io.get_executor());
  // The raw side reads the same open database (the file is locked to one holder).
  const pelm::Database& database = (*cache)->database();

  std::mt19937 random(42);
  for (std::size_t batch : kBatchSizes) {
    // Enough calls for about 50,000 texts per round (at least 200 calls).
    const std::size_t calls = std::max<std::size_t>(200, 50000 / batch);
    std::vector<std::vector<std::string>> call_texts(calls);
    std::vector<std::vector<kavo::storage::CacheKey>> call_keys(calls);
    std::uniform_int_distribution<std::size_t> pick(0, entries - 1);
    for (std::size_t c = 0; c < calls; ++c) {
      for (std::size_t i = 0; i < batch; ++i) {
        const std::size_t k = pick(random);
        call_texts[c].push_back(texts[k]);
        call_keys[c].push_back(kavo::storage::embedding_cache::cache_key(1, texts[k]));
      }
    }
    std::vector<double> ours_rate, raw_rate;
    for (std::size_t round = 0; round < rounds; ++round) {
      {
        std::size_t got = 0;
        const auto start = Clock::now();
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              for (std::size_t c = 0; c < calls; ++c) {
                auto vectors = co_await state.embed_cached(call_texts[c], 1);
                if (vectors) got += vectors->size();
              }
            },
            asio::detached);
        io.restart();
        io.run();
        ours_rate.push_back(static_cast<double>(got) / seconds_since(start));
        if (got != calls * batch) bench.SkipWithError("embed_cached missed");
      }
      {
        std::size_t got = 0;
        const auto start = Clock::now();
        for (std::size_t c = 0; c < calls; ++c) {
          auto txn = database.begin_read();
          auto table = txn->open_table(kavo::storage::kEmbeddingCacheTable);
          for (const auto& key : call_keys[c]) {
            auto value = table->get(pelm::ByteView(key));
            if (value && *value) got += (*value)->size() == 384 * 4;
          }
        }
        raw_rate.push_back(static_cast<double>(got) / seconds_since(start));
        if (got != calls * batch) bench.SkipWithError("a raw read missed");
      }
    }
    figures()[fmt::format("embed_{}", batch)] = median(ours_rate);
    figures()[fmt::format("raw_{}", batch)] = median(raw_rate);
    bench.counters[fmt::format("embed_{}_per_s", batch)] = median(ours_rate);
    bench.counters[fmt::format("raw_{}_per_s", batch)] = median(raw_rate);
  }
}

// ---- namespace load against a plain scan ----

void measure_load(benchmark::State& bench) {
  const std::size_t docs = env_size("NSBENCH_DOCS", 100000);
  const std::size_t rounds = env_size("NSBENCH_ROUNDS", 5);
  Scratch scratch;
  const fs::path quality_dir = scratch.path / "bench" / "q1";
  fs::create_directories(quality_dir);
  {
    auto store = kavo::storage::Storage::open(quality_dir, false);
    if (!store) {
      bench.SkipWithError("cannot open the store");
      return;
    }
    for (std::size_t start = 0; start < docs; start += 10000) {
      const std::size_t n = std::min<std::size_t>(10000, docs - start);
      std::vector<std::string> ids, texts;
      std::vector<std::vector<float>> vectors;
      std::vector<json> metadata;
      for (std::size_t i = start; i < start + n; ++i) {
        ids.push_back(fmt::format("doc-{:08}", i));
        texts.push_back(fmt::format("{} {}", i, std::string(190, static_cast<char>('a' + i % 26))));
        vectors.push_back(vector_of(i));
        metadata.push_back(json{{"book", fmt::format("book {}", i % 50)}, {"n", i}});
      }
      std::vector<kavo::storage::DocWrite> writes;
      for (std::size_t k = 0; k < n; ++k) {
        writes.push_back({ids[k], texts[k], vectors[k], (start + k) % 2 == 0 ? &metadata[k] : nullptr});
      }
      if (!(*store)->put_batch_with_metadata(writes)) {
        bench.SkipWithError("cannot write the documents");
        return;
      }
    }
  }

  const bool cold = env_size("NSBENCH_COLD", 0) != 0;
  const fs::path rag_file = quality_dir / kavo::storage::kRagFileName;
  std::vector<double> ours_s, scan_s;
  for (std::size_t round = 0; round < rounds; ++round) {
    if (cold) evict_from_page_cache(rag_file);
    {
      const auto start = Clock::now();
      auto state = kavo::NamespaceState::open(kavo::NamespaceConfig{"bench", 1}, scratch.path);
      ours_s.push_back(seconds_since(start));
      if (!state || (*state)->doc_count() != docs) bench.SkipWithError("the load missed documents");
    }  // closed outside the timing, as for the scan
    if (cold) evict_from_page_cache(rag_file);
    {
      std::size_t rows = 0, bytes = 0;
      const auto start = Clock::now();
      auto database = pelm::Database::create(quality_dir / kavo::storage::kRagFileName);
      {
        auto txn = database->begin_read();
        // (ranges are named: g++ 12 does not extend a temporary's life through a range-for)
        auto docs_table = txn->open_table(kavo::storage::kDocsTable);
        auto docs_range = docs_table->iter();
        for (auto& item : *docs_range) rows += item.has_value(), bytes += item ? item->second.size() : 0;
        auto vectors_table = txn->open_table(kavo::storage::kVectorsTable);
        auto vectors_range = vectors_table->iter();
        for (auto& item : *vectors_range) bytes += item ? item->second.size() : 0;
        auto meta_table = txn->open_table(kavo::storage::kMetaTable);
        auto meta_range = meta_table->iter();
        for (auto& item : *meta_range) bytes += item ? item->second.size() : 0;
      }
      scan_s.push_back(seconds_since(start));
      benchmark::DoNotOptimize(bytes);
      if (rows != docs) bench.SkipWithError("the scan missed rows");
    }
  }
  figures()["load_s"] = median(ours_s);
  figures()["scan_s"] = median(scan_s);
  bench.counters["load_s"] = median(ours_s);
  bench.counters["scan_s"] = median(scan_s);
}

// One iteration each: the rounds inside make the figures.
void run_embed(benchmark::State& bench) {
  for (auto _ : bench) measure_embed(bench);
}
void run_load(benchmark::State& bench) {
  for (auto _ : bench) measure_load(bench);
}

void print_table() {
  const auto& f = figures();
  fmt::print("\n{:<44} {:>14} {:>14} {:>8}\n", "figure", "ours", "peer", "ratio");
  for (std::size_t batch : kBatchSizes) {
    const auto ours = f.find(fmt::format("embed_{}", batch));
    const auto raw = f.find(fmt::format("raw_{}", batch));
    if (ours == f.end() || raw == f.end()) continue;
    fmt::print("{:<44} {:>14.0f} {:>14.0f} {:>8.2f}\n",
               fmt::format("warm embed_cached, {} texts/call (texts/s)", batch), ours->second, raw->second,
               ours->second / raw->second);
  }
  if (f.contains("load_s")) {
    fmt::print("{:<44} {:>14.3f} {:>14.3f} {:>8.2f}\n", "namespace load vs plain scan (s)", f.at("load_s"),
               f.at("scan_s"), f.at("load_s") / f.at("scan_s"));
  }
  fmt::print("(rates: ours / raw point reads, higher is better; load: ours / scan, lower is better)\n\ngoals\n");
  for (std::size_t batch : {32, 256}) {
    const auto key = fmt::format("embed_{}", batch);
    if (!f.contains(key)) continue;
    const double ratio = f.at(key) / f.at(fmt::format("raw_{}", batch));
    fmt::print("  embed_cached at {:<3} texts  >= {:.2f} x raw reads  {:>6.2f}  {}\n", batch, kEmbedGoal, ratio,
               ratio >= kEmbedGoal ? "met" : "MISSED");
  }
  if (f.contains("load_s")) {
    const double ratio = f.at("load_s") / f.at("scan_s");
    fmt::print("  namespace load            <= {:.2f} x plain scan   {:>6.2f}  {}\n", kLoadGoal, ratio,
               ratio <= kLoadGoal ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("Namespaces/embed_cached", run_embed)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("Namespaces/load", run_load)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext(
      "nsbench_sizes",
      fmt::format("entries={} docs={} rounds={} cold={}", env_size("NSBENCH_ENTRIES", 100000),
                  env_size("NSBENCH_DOCS", 100000), env_size("NSBENCH_ROUNDS", 5), env_size("NSBENCH_COLD", 0)));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  return 0;
}
