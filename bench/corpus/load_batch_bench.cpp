// corpus.load_batch throughput, in documents per second of the whole call (embed, index,
// store), at batch sizes 100 and 1,000:
//   cold   texts the embedding cache has never seen: every text goes to the daemon
//   warm   the same texts again, into a second namespace: every text comes from the cache
// beside the stand-in daemon's bare embed rate (the client's embed call alone, no cache, no
// index, no store) at the same batch size. Goal: cold >= 0.8 x the bare rate.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "api/handler.h"
#include "embedderd_client.h"
#include "kavo/builtin_corpus.h"
#include "launcher.h"
#include "runtime.h"
#include "state.h"
#include "storage/corpus_import.h"
#include "test_state.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDocsPerRun = 4000;

struct Fixture {
  kavo::Runtime runtime{2};
  standin::DaemonProcess daemon;
  std::shared_ptr<const kavo::EmbedderdClient> client;
  std::shared_ptr<kavo::AppState> state;
  std::uint64_t next_cold = 0;  // first record no load has embedded yet
  std::map<std::string, double> rates;
  std::map<std::string, json> timings;  // the stage times of each run's last call

  Fixture() {
    client = std::make_shared<const kavo::EmbedderdClient>(kavo::EmbedderdClient::create(daemon.url()).value());
    state = kavo::testing::make_test_state(kavo::ProcClient::standalone(), runtime.workers().get_executor(), client);
    kavo::storage::import_corpus(kavo::builtin_corpus::member(), state->corpus_path(), *state->corpus_storage(),
                                 [](const kavo::storage::ImportUpdate&) {})
        .value();
    state->namespaces()->create("warm", 1).value();
  }

  json load_batch(std::uint64_t start, std::uint64_t size, const std::string& ns) {
    const auto* method = kavo::api::MethodTable::builtin().find("corpus.load_batch");
    json params{{"start_idx", start}, {"batch_size", size}, {"corpus_limit", 100000}, {"namespace", ns}};
    auto result =
        boost::asio::co_spawn(runtime.workers(), kavo::api::call(*method, state, params), boost::asio::use_future)
            .get();
    if (!result) throw std::runtime_error(result.error().message);
    return *result;
  }

  std::vector<std::string> texts(std::uint64_t start, std::uint64_t n) {
    std::vector<std::string> out;
    auto guard = state->corpus().value();
    auto records = guard->get_range(start, n).value();
    for (const auto& r : records) out.push_back("Q: " + r.question + " A: " + r.answer);
    return out;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Loads kDocsPerRun fresh records in batches of `size`, then the same records into "warm".
void BM_LoadBatch(benchmark::State& state) {
  auto& f = fixture();
  const auto size = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    const std::uint64_t first = f.next_cold;
    f.next_cold += kDocsPerRun;
    auto t0 = Clock::now();
    json last;
    for (std::uint64_t s = first; s < first + kDocsPerRun; s += size) last = f.load_batch(s, size, "default");
    f.timings["cold/" + std::to_string(size)] = last["timing"];
    double cold = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    for (std::uint64_t s = first; s < first + kDocsPerRun; s += size) last = f.load_batch(s, size, "warm");
    f.timings["warm/" + std::to_string(size)] = last["timing"];
    double warm = std::chrono::duration<double>(Clock::now() - t0).count();
    f.rates["cold/" + std::to_string(size)] = kDocsPerRun / cold;
    f.rates["warm/" + std::to_string(size)] = kDocsPerRun / warm;
    state.SetIterationTime(cold);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocsPerRun));
}

// The daemon's embed call alone over as many texts, batch by batch.
void BM_BareEmbed(benchmark::State& state) {
  auto& f = fixture();
  const auto size = static_cast<std::uint64_t>(state.range(0));
  auto all = f.texts(80000, kDocsPerRun);
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (std::uint64_t s = 0; s < all.size(); s += size) {
      std::vector<std::string> batch(
          all.begin() + static_cast<std::ptrdiff_t>(s),
          all.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(all.size(), s + size)));
      auto embedded =
          boost::asio::co_spawn(f.runtime.workers(), f.client->embed(std::move(batch), 1), boost::asio::use_future)
              .get();
      if (!embedded) state.SkipWithError("embed failed");
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    f.rates["bare/" + std::to_string(size)] = all.size() / secs;
    state.SetIterationTime(secs);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
}

BENCHMARK(BM_BareEmbed)->Arg(100)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBatch)->Arg(100)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& rates = fixture().rates;
  std::printf("\ncores (nproc): %u; %llu docs per run; docs/s of whole load_batch calls\n",
              std::thread::hardware_concurrency(), static_cast<unsigned long long>(kDocsPerRun));
  std::printf("%-6s %12s %12s %12s %12s %8s\n", "batch", "bare embed", "cold", "warm", "cold/bare", "goal");
  for (const char* size : {"100", "1000"}) {
    double bare = rates[std::string("bare/") + size];
    double cold = rates[std::string("cold/") + size];
    double warm = rates[std::string("warm/") + size];
    std::printf("%-6s %12.0f %12.0f %12.0f %12.2f %8s\n", size, bare, cold, warm, cold / bare,
                cold >= 0.8 * bare ? "met" : "missed");
  }
  std::printf("stage times of the last call of each run (ms):\n");
  for (const auto& [name, t] : fixture().timings) std::printf("  %-10s %s\n", name.c_str(), t.dump().c_str());
  return 0;
}
