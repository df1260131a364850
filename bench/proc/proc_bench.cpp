// The operation log's hot path (every data request records two entries), the reply
// parser on a job listing, and one process-manager exchange over a Unix socket.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "logging/operation_log.h"
#include "proc_client.h"
#include "standin_proc.h"

namespace {

using namespace kavo;
using logging::OperationLogger;
using logging::OperationType;

// Open and close one operation on a full ring, standalone (no forwarding).
void BM_OperationLogOpenClose(benchmark::State& state) {
  // The io_context is never run in this benchmark; it only supplies the executor the logger is
  // built with.
  boost::asio::io_context io;
  OperationLogger logger(std::make_shared<const ProcClient>(ProcClient::standalone()), io.get_executor());
  // Records 500 operations that are never completed before timing starts, so the timed starts and
  // completes work on a log that already holds entries rather than an empty one.
  for (int i = 0; i < 500; ++i) logger.log_operation_start(OperationType::Search, "default", "warm");
  for (auto _ : state) {
    const auto id = logger.log_operation_start(OperationType::Search, "default", "what is the answer");
    logger.log_operation_complete(id, "default", "10 hits", 3, nlohmann::json{{"hits", 10}});
  }
  state.SetItemsProcessed(state.iterations());
}
// ThreadRange(1, 4) runs with 1, 2 and 4 threads, and each thread runs the whole function, so each
// builds and times its own logger.
BENCHMARK(BM_OperationLogOpenClose)->ThreadRange(1, 4);

// Builds one JSON-RPC 2.0 success reply whose result holds the job array and a total, so the
// reply's size grows linearly with the job count.
std::string job_list_reply(int jobs) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < jobs; ++i) {
    list.push_back({{"id", i},
                    {"name", "corpus.load." + std::to_string(i)},
                    {"phase", "running"},
                    {"cpu_percent", 12.5},
                    {"tags", {"kavo_embedder", "corpus"}},
                    {"started_at_ms", 1700000000000}});
  }
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"jobs", list}, {"total", jobs}}}}.dump();
}

void BM_ParseJobListReply(benchmark::State& state) {
  const std::string reply = job_list_reply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = openrpc::OpenRpcTransport::parse_rpc_response<proc_sdk::JobListOutput>(reply);
    benchmark::DoNotOptimize(parsed);
  }
  // Bytes per iteration are the whole reply, so the reported rate reads as parse throughput in
  // bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseJobListReply)->Arg(10)->Arg(1000);

// One logs.insert exchange: connect, POST, reply, close.
void BM_ForwardOneLog(benchmark::State& state) {
  char dir_template[] = "/tmp/kavo-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  standin::StandinProc proc(dir + "/rpc.sock");
  boost::asio::io_context io;
  // The connection is made once, before timing; use_future lets get() block after io.run() has
  // drained the work.
  auto connect = boost::asio::co_spawn(io, ProcClient::connect_at(proc.socket_path()), boost::asio::use_future);
  io.run();
  const ProcClient client = connect.get();
  for (auto _ : state) {
    // run() returned when it ran out of work, and without restart() the next run() would return at
    // once without running the new coroutine.
    io.restart();
    auto done = boost::asio::co_spawn(
        io, client.log("kavo_embedder.search.default", "[started] q", {"kavo_embedder", "search"}),
        boost::asio::use_future);
    io.run();
    // get() rethrows any exception the exchange raised, so a failed exchange stops the benchmark
    // instead of being timed as a success.
    done.get();
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
// Wall time is reported because the exchange mostly waits on the socket, which CPU time would not
// count.
BENCHMARK(BM_ForwardOneLog)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
