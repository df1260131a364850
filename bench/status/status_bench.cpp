// Server time of the status and log methods: the handler and the reply's serialisation,
// each shown as a ratio to 1 ms ("vs_1ms" below 0.5 meets the goal), beside the JSON-RPC
// health round trip over the socket; and health's round-trip p50/p99 idle and while 64
// searches wait on a stalled embedder daemon (the stand-in with --delay-ms 2000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "api/handler.h"
#include "embedderd_client.h"
#include "launcher.h"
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

// "vs_1ms": the mean time of one iteration divided by 1 ms, timed around the whole loop.
class Vs1ms {
 public:
  // The clock starts when this is constructed, so constructing it right before the loop keeps
  // setup such as building the io_context or opening the connection out of the ratio.
  explicit Vs1ms(benchmark::State& state) : state_(state), start_(std::chrono::steady_clock::now()) {}
  ~Vs1ms() {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    // Example: 2,000 iterations over 600 ms give 0.3. A run with no iterations reports 0 instead
    // of dividing by zero. The value is written in the destructor, so the iteration count is
    // final.
    state_.counters["vs_1ms"] = state_.iterations() ? ms / static_cast<double>(state_.iterations()) : 0.0;
  }

 private:
  benchmark::State& state_;
  std::chrono::steady_clock::time_point start_;
};

// A full ring: 600 operations, each opened and closed, so the newest 500 entries stay; one
// entry in 50 has the namespace "rare".
std::shared_ptr<kavo::AppState> full_ring_state() {
  auto state = test_state();
  auto& logger = *state->logger();
  for (int i = 0; i < 600; ++i) {
    // Every 25th operation goes to "rare": i = 0, 25, …, 575, which is 24 of the 600. Odd i log
    // searches and even i log document additions.
    const std::string ns = i % 25 == 0 ? "rare" : "ns";
    const auto id = logger.log_operation_start(i % 2 ? OperationType::Search : OperationType::AddDocs, ns,
                                               "operation " + std::to_string(i));
    // Each operation is closed right after it opens, with a small JSON result carrying its index.
    logger.log_operation_complete(id, ns, "done", 0, json{{"count", i}, {"ok", true}});
  }
  return state;
}

// Dispatch and serialisation of one request, run to its end on the calling thread.
void server_time(benchmark::State& state, const std::shared_ptr<kavo::AppState>& app, const std::string& method,
                 const json& params) {
  // One io_context serves all iterations. Each co_spawn queues the dispatch coroutine, and run()
  // executes it on this thread until the context has no work left.
  boost::asio::io_context io;
  Vs1ms ratio(state);
  for (auto _ : state) {
    std::string reply;
    // Built fresh each iteration because the coroutine moves it into dispatch.
    kavo::rpc::JsonRpcRequest request{"2.0", 1, method, params};
    // The lambda captures reply and request by reference. That holds because run() below finishes
    // the coroutine before the iteration's locals go out of scope.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto response =
              co_await kavo::server::dispatch(kavo::api::MethodTable::builtin(), app, {}, std::move(request));
          reply = response.to_json();
        },
        boost::asio::detached);
    // After run() returns, the context is stopped. Without restart() the next run() would return
    // at once and the spawned dispatch would never execute.
    io.restart();
    io.run();
    benchmark::DoNotOptimize(reply);
  }
}

const std::shared_ptr<kavo::AppState>& ring() {
  // A function-local static, so the 600-operation fill runs once, on first use, and all four logs
  // benchmarks read the same ring.
  static const auto state = full_ring_state();
  return state;
}

std::shared_ptr<const kavo::EmbedderdClient> client_of(const std::string& url) {
  // Dereferences create()'s result directly, so the URL must be one that create accepts.
  return std::make_shared<const kavo::EmbedderdClient>(*kavo::EmbedderdClient::create(url));
}

// 100 namespaces of 10 documents each in the index, a daemon client attached (never called).
const std::shared_ptr<kavo::AppState>& hundred_namespaces() {
  // Static so its executor stays valid for as long as the static state that holds it.
  static boost::asio::io_context unused;
  static const auto state = [] {
    auto s = make_test_state(kavo::ProcClient::standalone(), unused.get_executor(), client_of("http://127.0.0.1:9"));
    for (int n = 0; n < 100; ++n) {
      const std::string name = "ns" + std::to_string(n);
      // At n = 0 the loop fills "default" without creating it; ns1 to ns99 are created first. The
      // results of create and add are discarded.
      if (n > 0) (void)s->namespaces()->create(name, 1);
      const std::string target = n == 0 ? "default" : name;
      std::vector<std::string> ids;
      std::vector<std::vector<float>> vectors;
      for (int i = 0; i < 10; ++i) {
        ids.push_back(target + "-" + std::to_string(i));
        // Ten vectors of 384 elements, all 0.1, per namespace, with ids such as "ns7-3".
        vectors.emplace_back(384, 0.1f);
      }
      (void)s->namespaces()->with_namespace(target,
                                            [&](kavo::NamespaceState& ns) { (void)ns.index().add(ids, vectors); });
    }
    return s;
  }();
  return state;
}

void BM_LogsGetDefaultLimit(benchmark::State& state) { server_time(state, ring(), "logs.get", json::object()); }
void BM_LogsGetLimit500(benchmark::State& state) { server_time(state, ring(), "logs.get", {{"limit", 500}}); }
void BM_LogsGetOneIn50(benchmark::State& state) { server_time(state, ring(), "logs.get", {{"namespace", "rare"}}); }
void BM_LogsStreamSince0(benchmark::State& state) { server_time(state, ring(), "logs.stream", {{"since_id", 0}}); }

void BM_Stats100Namespaces(benchmark::State& state) {
  // "stats" receives its namespace as a positional array; info and health below pass null params.
  server_time(state, hundred_namespaces(), "stats", json::array({"ns50"}));
}
void BM_Info(benchmark::State& state) { server_time(state, hundred_namespaces(), "info", nullptr); }
void BM_Health(benchmark::State& state) { server_time(state, hundred_namespaces(), "health", nullptr); }

// The yardstick: a JSON-RPC health request over the socket, round trip.
void BM_JsonRpcHealthRoundTrip(benchmark::State& state) {
  // Static, with 2 worker threads, so the server and its socket are built once and reused across
  // every run of this benchmark.
  static InProcessServer server(kavo::server::build_routes(ring()), 2);
  TestConnection connection(server.path());
  const std::string request = post("/rpc", R"({"jsonrpc":"2.0","id":1,"method":"health"})");
  // Constructed after the connection is open, so connecting falls outside the ratio. Unlike
  // server_bench, the reply's status is not checked here.
  Vs1ms ratio(state);
  for (auto _ : state) {
    auto reply = connection.roundtrip(request);
    benchmark::DoNotOptimize(reply);
  }
}

BENCHMARK(BM_LogsGetDefaultLimit)->UseRealTime();
BENCHMARK(BM_LogsGetLimit500)->UseRealTime();
BENCHMARK(BM_LogsGetOneIn50)->UseRealTime();
BENCHMARK(BM_LogsStreamSince0)->UseRealTime();
BENCHMARK(BM_Stats100Namespaces)->UseRealTime();
BENCHMARK(BM_Info)->UseRealTime();
BENCHMARK(BM_Health)->UseRealTime();
BENCHMARK(BM_JsonRpcHealthRoundTrip)->UseRealTime();

struct Percentiles {
  double p50_us;
  double p99_us;
};

// Times each round trip on its own, sorts the samples and reads two of them. With 300 samples, p50
// is us[150] and p99 is us[300*99/100] = us[297]. samples must be positive, since both indexes
// read the vector.
Percentiles health_percentiles(TestConnection& connection, int samples) {
  const std::string request = post("/rpc", R"({"jsonrpc":"2.0","id":1,"method":"health"})");
  std::vector<double> us;
  us.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = connection.roundtrip(request);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Health p50/p99 idle, then while 64 searches of distinct queries wait on the stalled daemon.
void health_under_stalled_searches() {
  // find("search") is dereferenced directly, so "search" must be in the builtin table; only its
  // built state decides whether the measurement runs.
  if (!kavo::api::MethodTable::builtin().find("search")->is_built()) {
    std::printf("health under stalled searches: skipped, search is not built yet\n");
    return;
  }
  // The daemon is started with a 2000 ms delay, so each search sent below stays pending for about
  // that long.
  standin::DaemonProcess daemon({"--delay-ms", "2000"});
  boost::asio::io_context unused;
  auto state = make_test_state(kavo::ProcClient::standalone(), unused.get_executor(), client_of(daemon.url()));
  InProcessServer server(kavo::server::build_routes(state), 2);
  TestConnection probe(server.path());
  // The idle figures are taken first, on the same probe connection used later under load, so both
  // sets share one connection and one server.
  const Percentiles idle = health_percentiles(probe, 300);

  std::vector<std::unique_ptr<TestConnection>> searches;
  for (int i = 0; i < 64; ++i) {
    searches.push_back(std::make_unique<TestConnection>(server.path()));
    // Each search goes out on its own connection and is only sent. Replies are not read until
    // after the loaded sampling, so all 64 stay in flight. The queries differ by index, "query 0"
    // to "query 63".
    searches.back()->send(
        post("/rpc", R"({"jsonrpc":"2.0","id":1,"method":"search","params":["query )" + std::to_string(i) + R"("]})"));
  }
  const auto start = std::chrono::steady_clock::now();
  const Percentiles loaded = health_percentiles(probe, 300);
  // loaded_ms shows how long the 300 loaded samples took. If it nears or passes 2000 ms, part of
  // the sampling fell after the searches stopped waiting.
  const double loaded_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Reading every search reply waits out the stall before the connections, server and daemon are
  // torn down.
  for (auto& connection : searches) (void)connection->read();
  std::printf(
      "health round trip, 300 samples each: idle p50 %.1f us p99 %.1f us; with 64 stalled searches "
      "p50 %.1f us p99 %.1f us (sampled within %.0f ms of the 2000 ms stall); p99 loaded/idle %.2f (goal <= 2)\n",
      idle.p50_us, idle.p99_us, loaded.p50_us, loaded.p99_us, loaded_ms, loaded.p99_us / idle.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the registered benchmarks, whatever filter was given, and prints its own line
  // instead of being a benchmark.
  health_under_stalled_searches();
  return 0;
}
