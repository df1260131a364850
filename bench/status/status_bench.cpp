// Server time of the status and log methods: the handler and the reply's serialisation,
// each shown as a ratio to 1 ms ("vs_1ms" below 0.5 meets the goal), beside the JSON-RPC
// health round trip over the socket.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "api/handler.h"
#include "http_test_client.h"
#include "in_process_server.h"
#include "logging/operation_log.h"
#include "server/dispatcher.h"
#include "server/routes.h"
#include "test_state.h"

namespace {

using namespace kavo::testing;
using kavo::logging::OperationType;
using nlohmann::json;

// "vs_1ms": the mean time of one iteration divided by 1 ms.
void report_vs_1ms(benchmark::State& state) {
  state.counters["vs_1ms"] = benchmark::Counter(1e-3 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A full ring: 600 operations, each opened and closed, so the newest 500 entries stay; one
// entry in 50 has the namespace "rare".
std::shared_ptr<kavo::AppState> full_ring_state() {
  auto state = test_state();
  auto& logger = *state->logger();
  for (int i = 0; i < 600; ++i) {
    const std::string ns = i % 25 == 0 ? "rare" : "ns";
    const auto id = logger.log_operation_start(i % 2 ? OperationType::Search : OperationType::AddDocs, ns,
                                               "operation " + std::to_string(i));
    logger.log_operation_complete(id, ns, "done", 0, json{{"count", i}, {"ok", true}});
  }
  return state;
}

// Dispatch and serialisation of one request, run to its end on the calling thread.
void server_time(benchmark::State& state, const std::shared_ptr<kavo::AppState>& app, const std::string& method,
                 const json& params) {
  boost::asio::io_context io;
  for (auto _ : state) {
    std::string reply;
    kavo::rpc::JsonRpcRequest request{"2.0", 1, method, params};
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto response = co_await kavo::server::dispatch(kavo::api::MethodTable::builtin(), app, {}, std::move(request));
          reply = response.to_json();
        },
        boost::asio::detached);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(reply);
  }
  report_vs_1ms(state);
}

const std::shared_ptr<kavo::AppState>& ring() {
  static const auto state = full_ring_state();
  return state;
}

void BM_LogsGetDefaultLimit(benchmark::State& state) { server_time(state, ring(), "logs.get", json::object()); }
void BM_LogsGetLimit500(benchmark::State& state) { server_time(state, ring(), "logs.get", {{"limit", 500}}); }
void BM_LogsGetOneIn50(benchmark::State& state) { server_time(state, ring(), "logs.get", {{"namespace", "rare"}}); }
void BM_LogsStreamSince0(benchmark::State& state) { server_time(state, ring(), "logs.stream", {{"since_id", 0}}); }

// The yardstick: a JSON-RPC health request over the socket, round trip.
void BM_JsonRpcHealthRoundTrip(benchmark::State& state) {
  static InProcessServer server(kavo::server::build_routes(ring()), 2);
  TestConnection connection(server.path());
  const std::string request = post("/rpc", R"({"jsonrpc":"2.0","id":1,"method":"health"})");
  for (auto _ : state) {
    auto reply = connection.roundtrip(request);
    benchmark::DoNotOptimize(reply);
  }
  report_vs_1ms(state);
}

BENCHMARK(BM_LogsGetDefaultLimit)->UseRealTime();
BENCHMARK(BM_LogsGetLimit500)->UseRealTime();
BENCHMARK(BM_LogsGetOneIn50)->UseRealTime();
BENCHMARK(BM_LogsStreamSince0)->UseRealTime();
BENCHMARK(BM_JsonRpcHealthRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
