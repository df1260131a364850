// Round trips over the Unix socket against the real route table, one keep-alive
// connection per benchmark thread: GET /health and a JSON-RPC request through the
// envelope and the dispatcher.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "http_test_client.h"
#include "in_process_server.h"
#include "process_config.h"
#include "server/routes.h"
#include "test_state.h"

namespace {

using namespace kavo::testing;

// One server for the whole program, so thread counts share it.
InProcessServer& server() {
  static InProcessServer instance(kavo::server::build_routes(test_state()),
                                  kavo::worker_thread_count(kavo::Config::from_environment()));
  return instance;
}

void round_trips(benchmark::State& state, const std::string& request) {
  TestConnection connection(server().path());
  for (auto _ : state) {
    auto reply = connection.roundtrip(request);
    if (reply.result_int() != 200) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetHealth(benchmark::State& state) { round_trips(state, get("/health")); }

void BM_JsonRpcHealth(benchmark::State& state) {
  round_trips(state, post("/rpc", R"({"jsonrpc":"2.0","id":1,"method":"health"})"));
}

BENCHMARK(BM_GetHealth)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_JsonRpcHealth)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
