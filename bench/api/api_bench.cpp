// Side by side in one run, with the ratios the methods are judged by (files on the real disk of
// the temporary directory; its file system is printed):
//  1. kvs.set over one keep-alive connection against the engine's durable single-put commit
//     (same directory, same key and value sizes); goal: at least 0.8 of the commit rate;
//  2. kvs.get over that connection against jobs.list on it (the cost of a request that touches
//     no store) and against the engine's one-thread point read; goal: at least 0.5 of jobs.list;
//  3. vectors.search over 100,000 raw 384-dimension vectors (loaded with vectors.add under the
//     2 MiB body limit), top_k 10, against QuantizedIndex::search_with_filters on the same index,
//     one thread; goal: at least 0.8 of the index's rate.
#include <sys/vfs.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "http_test_client.h"
#include "in_process_server.h"
#include "namespace.h"
#include "server/routes.h"
#include "state.h"
#include "storage/kvs.h"
#include "test_state.h"

namespace {

using namespace kavo;
using nlohmann::json;

constexpr std::size_t kVectors = 100'000;
constexpr std::size_t kBatch = 200;  // about 0.8 MB of JSON per vectors.add
// kvs.set and kvs.get cycle through this many keys, so every get asks for a key that World wrote.
constexpr std::size_t kKeys = 1000;
const std::string kValue(100, 'v');

// Draws 384 normal samples and divides them by their Euclidean norm, summed in double, which gives
// a random direction of length 1.
std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(384);
  double norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += double(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// Fixture shared by every benchmark: one temporary directory holds both the served state and a
// bare engine file, next to an in-process server, the preloaded vectors and keys, and 64 fixed
// queries.
struct World {
  testing::TempDataDir dir;
  boost::asio::io_context io;
  std::shared_ptr<AppState> state;
  std::unique_ptr<testing::InProcessServer> server;
  std::shared_ptr<storage::KvsStorage> engine;  // the bare engine, beside the store in the same directory
  std::vector<std::vector<float>> queries;

  World() {
    state = std::make_shared<AppState>(testing::open_state(dir.path(), ProcClient::standalone(), io.get_executor()));
    server = std::make_unique<testing::InProcessServer>(server::build_routes(state), 2);
    // The bare engine opens its own file in the same directory, so both sides of the commit
    // comparison write to the same disk.
    engine = storage::KvsStorage::open(dir.path() / "engine.pelm").value();
    // A fixed seed keeps the vectors and queries the same from one run to the next.
    std::mt19937 rng(7);
    testing::TestConnection connection(server->path());
    for (std::size_t start = 0; start < kVectors; start += kBatch) {
      json entries = json::array();
      for (std::size_t i = start; i < start + kBatch; ++i) {
        entries.push_back(json::array({fmt::format("vec-{}", i), random_unit(rng), fmt::format("text {}", i)}));
      }
      const std::string body =
          json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "vectors.add"}, {"params", json::array({entries})}}.dump();
      // Aborts rather than send a request past the 2 MiB body limit.
      if (body.size() >= 2 * 1024 * 1024) std::abort();
      if (connection.roundtrip(testing::post("/rpc", body)).body().find("\"added\"") == std::string::npos) std::abort();
    }
    // Queries come from the same generator after all the vectors are drawn.
    for (int q = 0; q < 64; ++q) queries.push_back(random_unit(rng));
    // Each key is written once through RPC and once into the bare engine, so reads on either side
    // find a value.
    for (std::size_t k = 0; k < kKeys; ++k) {
      rpc(connection, "kvs.set", json{{"namespace", "default"}, {"key", key(k)}, {"value", kValue}});
      engine_put(k);
    }
  }
  // Zero-padded to six digits: key 42 is key-000042, so every key has the same length.
  static std::string key(std::size_t k) { return fmt::format("key-{:06}", k); }
  static std::string rpc(testing::TestConnection& c, const char* method, const json& params) {
    return c
        .roundtrip(
            testing::post("/rpc", json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump()))
        .body();
  }
  // One durable single-put transaction: begin, insert into the KVS data table, commit; the inner
  // scope ends the table handle before the commit.
  void engine_put(std::size_t k) const {
    auto txn = engine->database().begin_write().value();
    {
      auto table = txn.open_table(storage::kKvsDataTable).value();
      const std::string k_text = key(k);
      if (!table.insert(k_text, pelm::ByteView(reinterpret_cast<const std::uint8_t*>(kValue.data()), kValue.size())))
        std::abort();
    }
    if (!txn.commit()) std::abort();
  }
};

// Function-local static, built on the first call; main's statfs makes that call before any
// benchmark runs, so setup is never timed.
World& world() {
  static World w;
  return w;
}

void BM_KvsSetRpc(benchmark::State& bench) {
  // Each benchmark opens its own keep-alive connection and reuses it for every iteration.
  testing::TestConnection c(world().server->path());
  std::size_t i = 0;
  for (auto _ : bench) {
    // Overwrites existing keys in rotation; success is judged only by the reply containing the
    // text Value set.
    if (World::rpc(c, "kvs.set", json{{"namespace", "default"}, {"key", World::key(i++ % kKeys)}, {"value", kValue}})
            .find("Value set") == std::string::npos)
      bench.SkipWithError("kvs.set failed");
  }
  bench.SetItemsProcessed(bench.iterations());
}

void BM_EngineCommit(benchmark::State& bench) {
  std::size_t i = 0;
  // Same key rotation as kvs.set, so both sides overwrite keys and values of the same size.
  for (auto _ : bench) world().engine_put(i++ % kKeys);
  bench.SetItemsProcessed(bench.iterations());
}

void BM_KvsGetRpc(benchmark::State& bench) {
  testing::TestConnection c(world().server->path());
  std::size_t i = 0;
  for (auto _ : bench) {
    if (World::rpc(c, "kvs.get", json{{"namespace", "default"}, {"key", World::key(i++ % kKeys)}})
            .find("Value retrieved") == std::string::npos)
      bench.SkipWithError("kvs.get failed");
  }
  bench.SetItemsProcessed(bench.iterations());
}

void BM_JobsListRpc(benchmark::State& bench) {
  testing::TestConnection c(world().server->path());
  for (auto _ : bench) {
    if (World::rpc(c, "jobs.list", json::object()).find("result") == std::string::npos)
      bench.SkipWithError("jobs.list failed");
  }
  bench.SetItemsProcessed(bench.iterations());
}

void BM_EngineGet(benchmark::State& bench) {
  std::size_t i = 0;
  for (auto _ : bench) {
    // Each iteration opens a fresh read transaction, so the cost of beginning one is part of the
    // measured time.
    auto txn = world().engine->database().begin_read().value();
    auto table = txn.open_table(storage::kKvsDataTable).value();
    auto value = table.get(World::key(i++ % kKeys));
    // Fails both when the lookup errs and when the key is absent.
    if (!value || !*value) bench.SkipWithError("engine read failed");
    benchmark::DoNotOptimize(value);
  }
  bench.SetItemsProcessed(bench.iterations());
}

void BM_VectorsSearchRpc(benchmark::State& bench) {
  testing::TestConnection c(world().server->path());
  // The request bytes for all 64 queries are built before timing, so the loop measures only round
  // trips.
  std::vector<std::string> requests;
  for (const auto& q : world().queries) {
    requests.push_back(testing::post(
        "/rpc",
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "vectors.search"}, {"params", json::array({q, 10})}}.dump()));
  }
  std::size_t i = 0;
  for (auto _ : bench) {
    // A reply counts only if its hits array has at least one entry.
    if (c.roundtrip(requests[i++ % requests.size()]).body().find("\"hits\":[{") == std::string::npos)
      bench.SkipWithError("vectors.search failed");
  }
  bench.SetItemsProcessed(bench.iterations());
}

void BM_IndexSearch(benchmark::State& bench) {
  std::size_t i = 0;
  for (auto _ : bench) {
    // Searches the default namespace's index directly through with_namespace, with no HTTP or JSON
    // in between.
    auto hits = world().state->namespaces()->with_namespace("default", [&](NamespaceState& s) {
      return s.index().search_with_filters(world().queries[i++ % world().queries.size()], 10);
    });
    // Checks three layers: the namespace call, the search result, and a non-empty hit list.
    if (!hits || !*hits || (*hits)->empty()) bench.SkipWithError("index search failed");
    benchmark::DoNotOptimize(hits);
  }
  bench.SetItemsProcessed(bench.iterations());
}

// Console reporter that also keeps each benchmark's items_per_second for every repetition, so main
// can compare medians after the run.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Skips aggregate rows such as mean and median and keeps only individual repetitions.
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string full = run.benchmark_name();
      // Cuts the name at its first slash so it matches the name given to RegisterBenchmark.
      const std::string name = full.substr(0, full.find('/'));  // "kvs_set_rpc/min_time:.../real_time"
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end())
        rates_[name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    // NaN when a benchmark was filtered out or reported no rate, so its printed ratio becomes NaN
    // as well.
    if (it == rates_.end() || it->second.empty()) return NAN;
    auto v = it->second;
    std::sort(v.begin(), v.end());
    // Median of the sorted rates; with three repetitions it is the second value.
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] : std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"kvs_set_rpc", BM_KvsSetRpc},
           {"engine_commit", BM_EngineCommit},
           {"kvs_get_rpc", BM_KvsGetRpc},
           {"jobs_list_rpc", BM_JobsListRpc},
           {"engine_get", BM_EngineGet},
           {"vectors_search_rpc", BM_VectorsSearchRpc},
           {"index_search", BM_IndexSearch}}) {
    // Wall-clock time, so work done off the calling thread counts too; three repetitions of at
    // least 0.5 s each feed the median.
    benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Repetitions(3)->MinTime(0.5);
  }
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  // The interleaving flag goes right after the program name, ahead of the flags given on the
  // command line.
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // f_type is the file system's type number, printed so each result shows what kind of disk it ran
  // on.
  struct statfs fs {};
  ::statfs(world().dir.path().c_str(), &fs);
  std::printf("data directory %s, file system type 0x%lx\n", world().dir.path().c_str(),
              static_cast<unsigned long>(fs.f_type));
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Prints one comparison line; a floor of 0 leaves the verdict blank for a row with no goal.
  auto row = [&](const char* label, const char* ours, const char* peer, const char* goal, double floor) {
    const double a = reporter.rate(ours), b = reporter.rate(peer);
    // The ratio is ours over peer: kvs.set at 8,000/s against commits at 10,000/s gives 0.80,
    // which meets a floor of 0.8.
    std::printf("%-44s %12.0f/s %12.0f/s %7.2f %7s %s\n", label, a, b, a / b, goal,
                floor > 0 ? (a / b >= floor ? "met" : "MISSED") : "");
  };
  std::printf("\n%-44s %14s %14s %7s %7s\n", "measure", "ours", "peer", "ratio", "goal");
  row("kvs.set vs engine single-put commit", "kvs_set_rpc", "engine_commit", ">= 0.8", 0.8);
  row("kvs.get vs jobs.list, one connection", "kvs_get_rpc", "jobs_list_rpc", ">= 0.5", 0.5);
  row("kvs.get vs engine point read", "kvs_get_rpc", "engine_get", "-", 0);
  row("vectors.search vs index search, 1 thread", "vectors_search_rpc", "index_search", ">= 0.8", 0.8);
  std::printf("(rates are medians of 3 interleaved repetitions; the machine is shared, compare the ratios)\n");
  return 0;
}
