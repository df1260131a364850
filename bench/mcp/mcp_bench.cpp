// The cost of the MCP envelope over JSON-RPC for the same search: one kavo_embedder with 10,000
// documents in "default" (stand-in embedder daemon), a query whose embedding is cached, rerank off. Every
// iteration sends the search once over POST /rpc and once as tools/call over POST /mcp on the
// same keep-alive connection, alternating which goes first, so both see the same load.
//
// Counters (averaged over connections): rpc_per_s and mcp_per_s per connection, mcp/rpc (their
// throughput ratio; the goal is at least 0.9), p50 latencies and their difference in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "http_test_client.h"
#include "kjson/kjson.h"
#include "server_processes.h"

namespace {

using namespace kavo::testing;
using nlohmann::json;

constexpr int kDocuments = 10'000;
constexpr const char* kQuery = "quick brown fox jumps over topic 42";

struct Fixture {
  ServerProcesses processes;
  std::string socket;
  std::string error;

  Fixture() : socket(processes.start_server()) {
    TestConnection c(socket);
    auto call = [&](const std::string& body) {
      auto res = c.roundtrip(post("/rpc", body));
      auto v = kjson::parse(res.body());
      if (!v || !v->contains("result")) error = res.body();
      return error.empty();
    };
    for (int start = 0; start < kDocuments; start += 500) {
      json docs = json::array();
      for (int i = start; i < start + 500; ++i) {
        docs.push_back({{"id", "d" + std::to_string(i)},
                        {"text", "document " + std::to_string(i) + " about topic " + std::to_string(i % 97) +
                                     " with word" + std::to_string(i % 13) + " and fox " + std::to_string(i % 7)}});
      }
      json request = {
          {"jsonrpc", "2.0"}, {"id", 1}, {"method", "index.add"}, {"params", json::array({docs, "default"})}};
      if (!call(kjson::to_string(request))) return;
    }
    // Caches the query's embedding.
    call(std::string(R"({"jsonrpc":"2.0","id":1,"method":"search","params":[")") + kQuery + R"(",1,"default",false]})");
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

double p50(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_SearchMcpVsRpc(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(("set-up failed: " + f.error).c_str());
    return;
  }
  const std::string top_k = std::to_string(state.range(0));
  const std::string rpc = post("/rpc", std::string(R"({"jsonrpc":"2.0","id":1,"method":"search","params":[")") +
                                           kQuery + R"(",)" + top_k + R"(,"default",false]})");
  const std::string mcp = post("/mcp", std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") +
                                           R"({"name":"search","arguments":{"query":")" + kQuery + R"(","top_k":)" +
                                           top_k + R"(,"namespace":"default","use_reranker":false}}})");
  TestConnection c(f.socket);
  std::vector<double> rpc_us, mcp_us;
  auto timed = [&](const std::string& request, std::vector<double>& out, bool is_mcp) {
    auto begin = std::chrono::steady_clock::now();
    auto res = c.roundtrip(request);
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    bool ok = res.result_int() == 200 && (is_mcp ? res.body().find("\"isError\"") == std::string::npos
                                                 : res.body().find("\"result\"") != std::string::npos);
    if (!ok) state.SkipWithError(("unexpected reply: " + res.body().substr(0, 200)).c_str());
    return ok;
  };
  bool mcp_first = false;
  for (auto _ : state) {
    bool ok = mcp_first ? timed(mcp, mcp_us, true) && timed(rpc, rpc_us, false)
                        : timed(rpc, rpc_us, false) && timed(mcp, mcp_us, true);
    if (!ok) break;
    mcp_first = !mcp_first;
  }
  if (rpc_us.empty() || mcp_us.empty()) return;
  double rpc_mean = 0, mcp_mean = 0;
  for (double v : rpc_us) rpc_mean += v;
  for (double v : mcp_us) mcp_mean += v;
  rpc_mean /= rpc_us.size();
  mcp_mean /= mcp_us.size();
  using benchmark::Counter;
  state.counters["rpc_per_s"] = Counter(1e6 / rpc_mean, Counter::kAvgThreads);
  state.counters["mcp_per_s"] = Counter(1e6 / mcp_mean, Counter::kAvgThreads);
  state.counters["mcp/rpc"] = Counter(rpc_mean / mcp_mean, Counter::kAvgThreads);
  double rpc_p50 = p50(rpc_us), mcp_p50 = p50(mcp_us);
  state.counters["p50_rpc_us"] = Counter(rpc_p50, Counter::kAvgThreads);
  state.counters["p50_mcp_us"] = Counter(mcp_p50, Counter::kAvgThreads);
  state.counters["p50_diff_us"] = Counter(mcp_p50 - rpc_p50, Counter::kAvgThreads);
}

BENCHMARK(BM_SearchMcpVsRpc)->ArgName("top_k")->Arg(10)->Arg(100)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
