// Search at 100,000 entries (KAVO_BENCH_N overrides), one thread, top_k 10, beside:
//   floor     a streaming read of as many bytes as the index's vectors hold
//   scan      the scoring kernels alone over every entry, no selection
//   topk      the selection alone, over as many precomputed scores
//   add10k    10,000 vectors quantized into a fresh index in one call
//   faiss_*   FAISS IndexFlatIP and IndexScalarQuantizer (QT_8bit, QT_fp16) on the same data
// and, after the usual table, the ratios the search is judged by.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "retrieval/kernels.h"
#include "retrieval/quantized.h"
#include "retrieval/top_k.h"
#include "retrieval/vector_matrix.h"

#ifdef KAVO_BENCH_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>
#endif

namespace {

using kavo::retrieval::FilterMap;
using kavo::retrieval::QuantizedIndex;
using kavo::retrieval::VectorMatrix;

// Every search, FAISS query and selection asks for the 10 best entries.
constexpr std::size_t kTopK = 10;
// Queries are reused in a cycle of this many, so successive iterations do not repeat one query.
constexpr std::size_t kQueries = 16;

// KAVO_BENCH_ISA=scalar|avx2|avx512 picks the kernels; the widest supported by default.
kavo::retrieval::Isa bench_isa() {
  // Chosen once: the first supported ISA whose name equals KAVO_BENCH_ISA wins; an unset, unknown
  // or unsupported name falls back to best_isa().
  static const kavo::retrieval::Isa isa = [] {
    const char* wanted = std::getenv("KAVO_BENCH_ISA");
    for (auto candidate : kavo::retrieval::supported_isas()) {
      if (wanted && kavo::retrieval::isa_name(candidate) == wanted) return candidate;
    }
    return kavo::retrieval::best_isa();
  }();
  return isa;
}

std::size_t entry_count() {
  const char* n = std::getenv("KAVO_BENCH_N");
  // An unset variable gives 100,000; a value that is not a number parses as 0.
  return n ? std::strtoull(n, nullptr, 10) : 100'000;
}

// Unit-length Gaussian vectors, like normalised embeddings.
std::vector<float> random_unit_vectors(std::size_t count, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> out(count * dim);
  for (std::size_t i = 0; i < count; ++i) {
    float norm = 0;
    // Each component is stored and squared in the same pass, accumulating the squared norm before
    // the row is divided by its root.
    for (std::size_t j = 0; j < dim; ++j) norm += (out[i * dim + j] = normal(rng)) * out[i * dim + j];
    norm = std::sqrt(norm);
    for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] /= norm;
  }
  return out;
}

struct Data {
  std::size_t dim;
  // Row-major: entry i occupies [i*dim, (i+1)*dim).
  std::vector<float> vectors;  // n × dim
  std::vector<float> queries;  // kQueries × dim
};

const Data& data(std::size_t dim) {
  // One data set per dimension, built on first use and kept for the whole run; seeds 1 and 2 give
  // different streams for entries and queries.
  static std::map<std::size_t, std::unique_ptr<Data>> cache;
  auto& slot = cache[dim];
  if (!slot) {
    slot = std::make_unique<Data>(
        Data{dim, random_unit_vectors(entry_count(), dim, 1), random_unit_vectors(kQueries, dim, 2)});
  }
  return *slot;
}

std::span<const float> query(const Data& d, std::size_t i) {
  // Query i wraps at kQueries, e.g. i = 17 reads query 1, starting dim floats into the array.
  return {d.queries.data() + (i % kQueries) * d.dim, d.dim};
}

// Ids "b{i mod 100}::{i}" give a 1 % filter on "book"; metadata "half" a 50 % filter.
const QuantizedIndex& index(std::size_t dim, bool f16) {
  // Built once per (dim, f16) and shared by all search benchmarks of that shape, so building time
  // is never timed.
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<QuantizedIndex>> cache;
  auto& slot = cache[{dim, f16}];
  if (!slot) {
    const Data& d = data(dim);
    const std::size_t n = d.vectors.size() / dim;
    std::vector<std::string> ids;
    std::vector<std::vector<float>> vectors;
    std::vector<std::optional<nlohmann::json>> metadata;
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back(fmt::format("b{}::{}", i % 100, i));
      vectors.emplace_back(d.vectors.begin() + i * dim, d.vectors.begin() + (i + 1) * dim);
      // Alternates even and odd, so the "half" = "even" filter keeps every second entry.
      metadata.push_back(nlohmann::json{{"half", i % 2 ? "odd" : "even"}});
    }
    slot = std::make_unique<QuantizedIndex>(dim, f16, bench_isa());
    // A failed build aborts the run, since every search timing depends on the index.
    if (!slot->add_with_metadata(ids, vectors, metadata)) std::abort();
  }
  return *slot;
}

// Only the vectors, with no ids or metadata, for the scan benchmark that drives the kernels
// directly.
const VectorMatrix& matrix(std::size_t dim, bool f16) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<VectorMatrix>> cache;
  auto& slot = cache[{dim, f16}];
  if (!slot) {
    const Data& d = data(dim);
    slot = std::make_unique<VectorMatrix>(dim, f16);
    for (std::size_t i = 0; i < d.vectors.size() / dim; ++i) slot->append({d.vectors.data() + i * dim, dim});
  }
  return *slot;
}

std::size_t vector_bytes(std::size_t dim, bool f16) {
  const std::size_t n = entry_count();
  // fp16 takes 2 bytes per component; int8 takes one byte per component plus one float per row,
  // e.g. 100,000 entries at 384 give 38.8 MB for int8 and 76.8 MB for fp16.
  return f16 ? n * dim * 2 : n * (dim + sizeof(float));
}

// ---- The floor: a streaming read, as fast as this processor reads ----

__attribute__((target("avx512f"))) std::uint64_t stream_read_avx512(const std::uint8_t* p, std::size_t bytes) {
  // Four independent accumulators keep the xors out of one dependency chain; folding them into the
  // result makes it depend on every load, so the loads cannot be dropped.
  __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
  std::size_t i = 0;
  // Steps of 256 bytes with aligned loads, so p must be 64-byte aligned; a tail shorter than 256
  // bytes is not read.
  for (; i + 256 <= bytes; i += 256) {
    a = _mm512_xor_si512(a, _mm512_load_si512(p + i));
    b = _mm512_xor_si512(b, _mm512_load_si512(p + i + 64));
    c = _mm512_xor_si512(c, _mm512_load_si512(p + i + 128));
    d = _mm512_xor_si512(d, _mm512_load_si512(p + i + 192));
  }
  const __m512i x = _mm512_xor_si512(_mm512_xor_si512(a, b), _mm512_xor_si512(c, d));
  alignas(64) std::uint64_t lanes[8];
  _mm512_store_si512(lanes, x);
  std::uint64_t out = 0;
  for (std::uint64_t v : lanes) out ^= v;
  return out;
}

__attribute__((target("avx2"))) std::uint64_t stream_read_avx2(const std::uint8_t* p, std::size_t bytes) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  std::size_t i = 0;
  // Same scheme with 128-byte steps and 32-byte aligned loads.
  for (; i + 128 <= bytes; i += 128) {
    a = _mm256_xor_si256(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_xor_si256(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    c = _mm256_xor_si256(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    d = _mm256_xor_si256(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  const __m256i x = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
  return static_cast<std::uint64_t>(_mm256_extract_epi64(x, 0) ^ _mm256_extract_epi64(x, 1) ^
                                    _mm256_extract_epi64(x, 2) ^ _mm256_extract_epi64(x, 3));
}

void bm_floor(benchmark::State& state, std::size_t bytes) {
  kavo::retrieval::AlignedVector<std::uint8_t> buffer(bytes, 1);
  // AVX-512 is used when the processor reports it, AVX2 otherwise.
  const bool wide = __builtin_cpu_supports("avx512f");
  for (auto _ : state) {
    benchmark::DoNotOptimize(wide ? stream_read_avx512(buffer.data(), bytes) : stream_read_avx2(buffer.data(), bytes));
  }
  // Counts the same bytes as the search benchmark of this shape, so both rates are bytes of
  // vectors per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void bm_search(benchmark::State& state, std::size_t dim, bool f16, std::optional<FilterMap> filters) {
  const QuantizedIndex& idx = index(dim, f16);
  const Data& d = data(dim);
  std::size_t i = 0;
  for (auto _ : state) {
    // A new query each iteration; std::nullopt searches without filtering.
    auto hits = idx.search_with_filters(query(d, i++), kTopK, filters);
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * vector_bytes(dim, f16)));
}

void bm_scan(benchmark::State& state, std::size_t dim, bool f16) {
  const VectorMatrix& m = matrix(dim, f16);
  const auto& kernels = kavo::retrieval::score_kernels(bench_isa());
  const Data& d = data(dim);
  const std::size_t n = m.size();
  // Sized for whichever layout is scored: the fp16 kernel writes whole blocks of kF16BlockLanes
  // scores, the int8 kernel one per row.
  std::vector<float> scores(m.block_count() * kavo::retrieval::kF16BlockLanes + n);
  // Zero-filled to the matrix's row stride, so any codes past dim stay zero and add nothing to the
  // sum below.
  kavo::retrieval::AlignedVector<std::int8_t> codes(m.stride(), 0);
  std::vector<std::uint16_t> halves(dim);
  std::vector<float> widened(dim);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto q = query(d, i++);
    if (f16) {
      // The query is rounded to fp16 and widened back to floats, so the kernel gets float values
      // that fp16 can hold.
      kavo::retrieval::quantize_f16(q, halves.data());
      kavo::retrieval::dequantize_f16(halves, widened.data());
      kernels.f16_range(m.f16_blocks(), widened.data(), 0, m.block_count(), scores.data());
    } else {
      const float scale = kavo::retrieval::quantize_int8(q, codes.data());
      std::int32_t sum = 0;
      // The sum of the query's codes is passed to the kernel together with the codes and their
      // scale.
      for (auto c : codes) sum += c;
      kernels.int8_range(m.int8_rows(), {codes.data(), scale, sum}, 0, n, scores.data());
    }
    benchmark::DoNotOptimize(scores.data());
  }
}

// Filling a fresh index with the first 10,000 vectors in one call, as a namespace load does.
void bm_add(benchmark::State& state, std::size_t dim, bool f16) {
  const Data& d = data(dim);
  const std::size_t n = std::min<std::size_t>(10'000, d.vectors.size() / dim);
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
  for (std::size_t i = 0; i < n; ++i) {
    ids.push_back(fmt::format("b{}::{}", i % 100, i));
    vectors.emplace_back(d.vectors.begin() + i * dim, d.vectors.begin() + (i + 1) * dim);
  }
  for (auto _ : state) {
    QuantizedIndex fresh(dim, f16, bench_isa());
    if (!fresh.add(ids, vectors)) std::abort();
    benchmark::DoNotOptimize(fresh.count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void bm_topk(benchmark::State& state) {
  const std::size_t n = entry_count();
  std::vector<float> scores(n);
  std::mt19937 rng(3);
  // Scores with standard deviation 0.05, a narrow spread like that of unit-vector inner products.
  std::normal_distribution<float> normal(0.0f, 0.05f);
  for (float& s : scores) s = normal(rng);
  for (auto _ : state) {
    kavo::retrieval::TopK top(kTopK, n);
    // Offers runs of 256 scores tagged with the first one's position; the last run is shorter,
    // e.g. 100,000 gives 390 full runs and one of 160.
    for (std::size_t first = 0; first < n; first += 256) {
      top.offer_run(scores.data() + first, static_cast<std::uint32_t>(first), std::min<std::size_t>(256, n - first));
    }
    benchmark::DoNotOptimize(top.take_sorted());
  }
}

#ifdef KAVO_BENCH_FAISS
enum class FaissKind { flat, sq8, fp16 };

const faiss::Index& faiss_index(std::size_t dim, FaissKind kind) {
  static std::map<std::pair<std::size_t, FaissKind>, std::unique_ptr<faiss::Index>> cache;
  auto& slot = cache[{dim, kind}];
  if (!slot) {
    const Data& d = data(dim);
    const auto n = static_cast<faiss::Index::idx_t>(d.vectors.size() / dim);
    const auto fd = static_cast<int>(dim);
    if (kind == FaissKind::flat) {
      slot = std::make_unique<faiss::IndexFlatIP>(fd);
    } else {
      slot = std::make_unique<faiss::IndexScalarQuantizer>(
          fd, kind == FaissKind::sq8 ? faiss::ScalarQuantizer::QT_8bit : faiss::ScalarQuantizer::QT_fp16,
          faiss::METRIC_INNER_PRODUCT);
    }
    // Training has no effect on the flat index and sets the quantizer from the data for the
    // scalar-quantized ones; like the own index, it is built outside the timing.
    slot->train(n, d.vectors.data());
    slot->add(n, d.vectors.data());
  }
  return *slot;
}

void bm_faiss(benchmark::State& state, std::size_t dim, FaissKind kind) {
  const faiss::Index& idx = faiss_index(dim, kind);
  const Data& d = data(dim);
  std::vector<float> distances(kTopK);
  std::vector<faiss::Index::idx_t> labels(kTopK);
  std::size_t i = 0;
  for (auto _ : state) {
    // One query at a time, matching the single-query search it is compared with.
    idx.search(1, query(d, i++).data(), kTopK, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
}
#endif

// Collects the time of every run; the ratio table uses the median of the repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only when standard output is a terminal.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Only per-repetition runs are kept; aggregate rows such as mean and median, which appear
      // with repetitions, are skipped so they do not count twice.
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    const auto it = times_.find(name);
    // NaN for a benchmark that never ran, e.g. one excluded by --benchmark_filter or the FAISS
    // ones when built without them; every ratio using it prints as nan.
    if (it == times_.end()) return NAN;
    std::vector<double> t = it->second;
    std::sort(t.begin(), t.end());
    // The sorted copy's middle element; with an even count this is the upper of the two middles.
    return t[t.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

std::string shape_name(std::size_t dim, bool f16) { return fmt::format("{}/{}", dim, f16 ? "fp16" : "int8"); }

}  // namespace

int main(int argc, char** argv) {
#ifdef KAVO_BENCH_FAISS
  // FAISS is limited to one OpenMP thread, so it is compared single-threaded like the search.
  omp_set_num_threads(1);
#endif
  // Each pair is {dimension, fp16 flag}.
  const std::size_t shapes[][2] = {{384, 0}, {384, 1}, {768, 0}, {768, 1}};
  for (const auto& s : shapes) {
    const std::size_t dim = s[0];
    const bool f16 = s[1] != 0;
    const std::string shape = shape_name(dim, f16);
    benchmark::RegisterBenchmark(("floor/" + shape).c_str(), bm_floor, vector_bytes(dim, f16))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("scan/" + shape).c_str(), bm_scan, dim, f16)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("search/" + shape).c_str(), bm_search, dim, f16, std::nullopt)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("search_filter50/" + shape).c_str(), bm_search, dim, f16, FilterMap{{"half", "even"}})
        ->Unit(benchmark::kMillisecond);
    // Ids are b{i mod 100}::{i}, so "b7" keeps the entries with i mod 100 = 7, one in a hundred.
    benchmark::RegisterBenchmark(("search_filter1/" + shape).c_str(), bm_search, dim, f16, FilterMap{{"book", "b7"}})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("add10k/" + shape).c_str(), bm_add, dim, f16)->Unit(benchmark::kMillisecond);
#ifdef KAVO_BENCH_FAISS
    // int8 shapes are compared with flat and 8-bit FAISS indexes, fp16 shapes with FAISS fp16, so
    // each shape has one quantized peer in the faiss_sq column.
    if (!f16) {
      benchmark::RegisterBenchmark(("faiss_flat/" + std::to_string(dim)).c_str(), bm_faiss, dim, FaissKind::flat)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("faiss_sq8/" + std::to_string(dim)).c_str(), bm_faiss, dim, FaissKind::sq8)
          ->Unit(benchmark::kMillisecond);
    } else {
      benchmark::RegisterBenchmark(("faiss_fp16/" + std::to_string(dim)).c_str(), bm_faiss, dim, FaissKind::fp16)
          ->Unit(benchmark::kMillisecond);
    }
#endif
  }
  // Selection does not depend on dimension or encoding, so it runs once and its time is divided by
  // each shape's scan time.
  benchmark::RegisterBenchmark("topk", bm_topk)->Unit(benchmark::kMillisecond);

  // Flags such as --benchmark_filter are parsed after registration and only narrow what runs.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // isa_name's result is wrapped in a std::string to get a terminated string for %s.
  std::printf("\nkernels: %s, entries: %zu, top_k: %zu\n", std::string(kavo::retrieval::isa_name(bench_isa())).c_str(),
              entry_count(), kTopK);
  std::printf("%-10s %9s %9s %7s %8s %8s %9s %9s %9s\n", "shape", "floor ms", "search ms", "/floor", "f50/all",
              "f1/all", "topk/scan", "/faiss", "/faiss_sq");
  // Times come from the reporter in each benchmark's unit, milliseconds for all of them.
  const double topk = reporter.time("topk");
  for (const auto& s : shapes) {
    const std::size_t dim = s[0];
    const bool f16 = s[1] != 0;
    const std::string shape = shape_name(dim, f16);
    const double floor = reporter.time("floor/" + shape);
    const double search = reporter.time("search/" + shape);
    const double scan = reporter.time("scan/" + shape);
    const double faiss_flat = reporter.time("faiss_flat/" + std::to_string(dim));
    const double faiss_sq = reporter.time((f16 ? "faiss_fp16/" : "faiss_sq8/") + std::to_string(dim));
    std::printf("%-10s %9.3f %9.3f %7.2f %8.2f %8.2f %9.3f %9.2f %9.2f\n", shape.c_str(), floor, search, search / floor,
                reporter.time("search_filter50/" + shape) / search, reporter.time("search_filter1/" + shape) / search,
                topk / scan, f16 ? NAN : search / faiss_flat, search / faiss_sq);
  }
  // The goals are printed for reading beside the table; the ratios are not checked against them.
  std::printf(
      "goals: int8 /floor <= 1.3, fp16 /floor <= 1.5, f50/all <= 1.1, f1/all <= 0.6, topk/scan < 0.10, "
      "int8 /faiss (flat) <= 0.35\n");
  return 0;
}
