// Side by side in one run, with the ratios the methods are judged by:
//  1. search over the Unix socket (8 keep-alive connections, 100,000 documents at quality 1,
//     top_k 10, rerank off, cached query embeddings) against QuantizedIndex::search_with_filters
//     on the same index from 8 threads; goal: at least 0.8 of the scan's rate (the handler alone,
//     without the socket, is timed beside them to tell the two costs apart);
//  2. index.add in batches of 1, 100 and 1,000 documents with cached embeddings (documents per
//     second, data syncs per call) against the engine writing the same rows in 1,000-row durable
//     commits; goal: a 1,000-document add within 2 x the commit's time;
//  3. a 1,000 x 768 embed reply built and written against a bare kjson::append_double loop over
//     the same floats; goal: at most 1.5 x.
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/embed.h"
#include "api/handler.h"
#include "api/index.h"
#include "http_test_client.h"
#include "in_process_server.h"
#include "kjson/kjson.h"
#include "launcher.h"
#include "server/routes.h"
#include "storage/db.h"
#include "storage/vector_blob.h"
#include "test_state.h"

// Every data sync of the process, counted (the engine's durable commits end in one or more).
namespace {
// Relaxed ordering is enough because only the total is read, after the measured calls.
std::atomic<std::uint64_t> g_data_syncs{0};
}
// Defining fdatasync with C linkage in the program makes calls to fdatasync in this process
// resolve to this function. Each call is counted and then passed on to the kernel.
extern "C" int fdatasync(int fd) {
  g_data_syncs.fetch_add(1, std::memory_order_relaxed);
  // Goes through syscall rather than ::fdatasync, which would resolve back to this function and
  // recurse.
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

using namespace kavo;
using nlohmann::json;

// 100,000 documents, a multiple of the 1,000-document write batch, so the constructor never leaves
// a partial batch unwritten.
constexpr std::size_t kDocuments = 100'000;
constexpr std::size_t kQueries = 64;
constexpr std::size_t kTopK = 10;
constexpr int kThreads = 8;

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  // After an earlier run() has run out of work, io stays stopped. Without restart, the next run
  // would return at once.
  io.restart();
  io.run();
  return std::move(*out);
}

// Draws each component from a standard normal, then divides by the Euclidean length, giving a unit
// vector. For example, draws (3, 4) give a norm of 25 and a length of 5, so the vector becomes
// (0.6, 0.8).
std::vector<float> random_unit(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  double norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += double(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// One state over a temporary data directory with the stand-in daemon attached.
struct World {
  // Members are built in declaration order, so the directory, daemon and io exist before the
  // constructor body uses daemon.url() and io's executor. They are destroyed in reverse order, so
  // state goes first.
  testing::TempDataDir dir;
  standin::DaemonProcess daemon;
  boost::asio::io_context io;
  std::shared_ptr<AppState> state;

  World() {
    auto client = EmbedderdClient::create(daemon.url());
    state =
        std::make_shared<AppState>(testing::open_state(dir.path(), ProcClient::standalone(), io.get_executor(),
                                                       std::make_shared<const EmbedderdClient>(std::move(*client))));
  }
  Embeddings embed(std::vector<std::string> texts) {
    // Goes through embed_cached, so a repeat call with the same texts can be served from the
    // cache.
    return run_on(io, state->embed_cached(std::move(texts), 1)).value();
  }
};

// 100,000 documents in "default" (random unit vectors, 60-byte texts) and 64 cached queries.
struct SearchWorld : World {
  std::vector<std::string> queries;
  Embeddings query_vectors;

  SearchWorld() {
    // A fixed seed makes the corpus identical on every run.
    std::mt19937 rng(7);
    api::DocumentBatch batch;
    for (std::size_t i = 0; i < kDocuments; ++i) {
      batch.ids.push_back(fmt::format("doc-{}", i));
      batch.texts.push_back(fmt::format("document {} of the benchmark corpus, about topic {}", i, i % 97));
      // Only odd-numbered documents carry metadata: a "book" of b0 to b12.
      batch.metadata.emplace_back(i % 2 ? std::optional<json>(json{{"book", fmt::format("b{}", i % 13)}})
                                        : std::nullopt);
      batch.vectors.push_back(random_unit(rng, 384));
      // Writes every 1,000 documents and starts a fresh batch. Documents past the last full
      // thousand would never be written.
      if (batch.ids.size() == 1000) {
        if (!api::write_documents(*state->namespaces(), "default", batch)) std::abort();
        batch = {};
      }
    }
    for (std::size_t q = 0; q < kQueries; ++q) queries.push_back(fmt::format("what is topic {} about", q));
    // Embedding the queries here fills the cache, so later searches measure no embedder call.
    query_vectors = embed(queries);
  }
};

SearchWorld& search_world() {
  // Built once on first use and shared by every search benchmark and thread.
  static SearchWorld world;
  return world;
}

testing::InProcessServer& search_server() {
  // Serves routes built on the same state, so socket searches hit the index that the scan and
  // handler benchmarks use.
  static testing::InProcessServer server(server::build_routes(search_world().state), kThreads);
  return server;
}

void BM_SearchRpc(benchmark::State& bench) {
  SearchWorld& world = search_world();
  // Each benchmark thread opens its own connection. With eight threads this gives eight keep-alive
  // connections.
  testing::TestConnection connection(search_server().path());
  std::vector<std::string> requests;
  for (const auto& q : world.queries) {
    // Positional params: query, top_k, namespace, then false. The queries contain no quotes, so
    // inserting them raw keeps the JSON valid.
    requests.push_back(testing::post(
        "/rpc",
        fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"search","params":["{}",{},"default",false]}})", q, kTopK)));
  }
  // Staggers the threads' starting points through the 64 queries. For example, thread 3 starts at
  // query 21.
  std::size_t i = static_cast<std::size_t>(bench.thread_index()) * 7;
  for (auto _ : bench) {
    auto reply = connection.roundtrip(requests[i++ % requests.size()]);
    // Counts a reply as a success only if it contains a non-empty hits array.
    if (reply.body().find(R"("hits":[{)") == std::string::npos) bench.SkipWithError("search failed");
  }
  bench.SetItemsProcessed(bench.iterations());
}

// The handler alone, through the method table on this thread: no socket, no HTTP.
void BM_SearchHandler(benchmark::State& bench) {
  SearchWorld& world = search_world();
  // Each thread gets its own io_context for run_on, so threads never share one.
  boost::asio::io_context io;
  const api::Method& method = *api::MethodTable::builtin().find("search");
  std::size_t i = static_cast<std::size_t>(bench.thread_index()) * 7;
  for (auto _ : bench) {
    // Builds the same positional params the RPC benchmark sends.
    json params = json::array({world.queries[i++ % world.queries.size()], kTopK, "default", false});
    auto result = run_on(io, api::call(method, world.state, std::move(params)));
    if (!result || (*result)["hits"].empty()) bench.SkipWithError("search failed");
  }
  bench.SetItemsProcessed(bench.iterations());
}

void BM_SearchScan(benchmark::State& bench) {
  SearchWorld& world = search_world();
  std::size_t i = static_cast<std::size_t>(bench.thread_index()) * 7;
  for (auto _ : bench) {
    // Searches with the cached query vectors directly, so no embedding or JSON work is timed. This
    // is the baseline the ratios divide by.
    auto hits = world.state->namespaces()->with_namespace("default", [&](NamespaceState& s) {
      return s.index().search_with_filters(world.query_vectors[i++ % world.query_vectors.size()], kTopK);
    });
    benchmark::DoNotOptimize(hits);
  }
  bench.SetItemsProcessed(bench.iterations());
}

// index.add through the method table with every text's embedding already cached.
struct IngestWorld : World {
  std::vector<std::string> texts;
  // Increases across every call and benchmark run, so each add gets ids never used before. For
  // example, two batches of 100 give add-0 to add-99, then add-100 to add-199.
  std::uint64_t next_id = 0;

  IngestWorld() {
    for (std::size_t i = 0; i < 1000; ++i) texts.push_back(fmt::format("ingest text {} with a few words", i));
    embed(texts);
  }
  // Text i is reused in each batch, so its embedding stays cached while the ids stay fresh. n must
  // not exceed the 1,000 prepared texts.
  std::string docs_json(std::size_t n) {
    std::string docs = "[";
    for (std::size_t i = 0; i < n; ++i) {
      docs +=
          fmt::format(R"({}{{"id":"add-{}","text":"{}","metadata":{{"n":{}}}}})", i ? "," : "", next_id++, texts[i], i);
    }
    return docs + "]";
  }
};

IngestWorld& ingest_world() {
  static IngestWorld world;
  return world;
}

void BM_IndexAdd(benchmark::State& bench) {
  IngestWorld& world = ingest_world();
  const std::size_t batch = static_cast<std::size_t>(bench.range(0));
  const api::Method& method = *api::MethodTable::builtin().find("index.add");
  // Syncs are counted from here to the end of the loop. Dividing by the iteration count gives
  // syncs per index.add call.
  const std::uint64_t syncs_before = g_data_syncs.load();
  for (auto _ : bench) {
    bench.PauseTiming();
    // Building and parsing the request body is excluded from the timing.
    json params = json::array({kjson::parse(world.docs_json(batch)).value(), "default"});
    bench.ResumeTiming();
    auto result = run_on(world.io, api::call(method, world.state, std::move(params)));
    if (!result) bench.SkipWithError(result.error().message.c_str());
  }
  bench.counters["fsyncs_per_call"] =
      static_cast<double>(g_data_syncs.load() - syncs_before) / static_cast<double>(bench.iterations());
  // Counts documents rather than calls, so items_per_second is documents per second.
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(batch));
}

// The same rows written straight into the engine, 1,000 per durable commit.
void BM_EngineCommit1000(benchmark::State& bench) {
  IngestWorld& world = ingest_world();
  // Uses its own directory and database, apart from the World's state.
  testing::TempDataDir dir;
  auto database = pelm::Database::create(dir.path() / "rag.pelm");
  if (!database) std::abort();
  // These embeddings come from the cache that the IngestWorld constructor filled.
  const auto vectors = world.embed(world.texts);
  std::uint64_t next = 0;
  const std::uint64_t syncs_before = g_data_syncs.load();
  for (auto _ : bench) {
    auto txn = database->begin_write();
    {
      auto docs = txn->open_table(storage::kDocsTable);
      auto blobs = txn->open_table(storage::kVectorsTable);
      auto meta = txn->open_table(storage::kMetaTable);
      for (std::size_t i = 0; i < 1000; ++i) {
        // next is local, so each run of this benchmark starts its ids again at add-0 in a fresh
        // database.
        const std::string id = fmt::format("add-{}", next++);
        const auto blob = storage::vector_to_bytes(false, vectors[i]);
        const std::string metadata = fmt::format(R"({{"n":{}}})", i);
        (void)docs->insert(id, world.texts[i]);
        (void)blobs->insert(id, pelm::ByteView(blob));
        (void)meta->insert(id, pelm::ByteView(reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size()));
      }
    }
    if (!txn->commit()) bench.SkipWithError("commit failed");
  }
  bench.counters["fsyncs_per_call"] =
      static_cast<double>(g_data_syncs.load() - syncs_before) / static_cast<double>(bench.iterations());
  bench.SetItemsProcessed(bench.iterations() * 1000);
}

const Embeddings& reply_vectors() {
  // Built once. A fixed seed gives the same 1,000 vectors of 768 floats each time.
  static const Embeddings vectors = [] {
    std::mt19937 rng(11);
    Embeddings v;
    for (int i = 0; i < 1000; ++i) v.push_back(random_unit(rng, 768));
    return v;
  }();
  return vectors;
}

void BM_EmbedReply(benchmark::State& bench) {
  const Embeddings& vectors = reply_vectors();
  std::string out;
  for (auto _ : bench) {
    // clear empties out but keeps its buffer, so later iterations measure writing rather than
    // growing the string.
    out.clear();
    // Builds the whole JSON-RPC success reply around the embed result and writes it into out.
    rpc::JsonRpcResponse::success(1, api::embed_result(4, vectors)).write(out);
    benchmark::DoNotOptimize(out.data());
  }
  // Reports the size of the reply written in the last iteration.
  bench.counters["bytes"] = static_cast<double>(out.size());
}

void BM_AppendDoubleLoop(benchmark::State& bench) {
  const Embeddings& vectors = reply_vectors();
  std::string out;
  for (auto _ : bench) {
    out.clear();
    for (const auto& vector : vectors) {
      for (float x : vector) {
        kjson::append_double(out, static_cast<double>(x));
        // Writes a comma after every number, the last one included, with no brackets, so only the
        // number formatting and separators are timed.
        out.push_back(',');
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  bench.counters["bytes"] = static_cast<double>(out.size());
}

// Keeps the median of each benchmark's repetitions: real time per iteration and its rate.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Skips any run other than an iteration run, such as aggregates, so only raw repetitions feed
  // the medians. fsyncs_per_call keeps the last repetition's value.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = without_repeats(run.benchmark_name());
      // The adjusted real time is per iteration, in the benchmark's own unit.
      times_[name].push_back(run.GetAdjustedRealTime());
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
        rates_[name].push_back(it->second.value);
      }
      if (auto it = run.counters.find("fsyncs_per_call"); it != run.counters.end()) syncs_[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Takes the element at index size / 2 after sorting. With 5 repetitions that is the middle
  // value; with 4 it is the third smallest. An empty list gives NaN, so a benchmark that did not
  // run prints nan.
  static double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double time(const std::string& name) const { return median(find(times_, name)); }
  double rate(const std::string& name) const { return median(find(rates_, name)); }
  double syncs(const std::string& name) const {
    auto it = syncs_.find(name);
    return it == syncs_.end() ? NAN : it->second;
  }

 private:
  // "x/repeats:3/real_time" -> "x/real_time"
  static std::string without_repeats(std::string name) {
    // Cuts from "/repeats:" up to the next slash, or to the end of the name if there is none, so
    // all repetitions share one key.
    if (auto at = name.find("/repeats:"); at != std::string::npos) {
      auto end = name.find('/', at + 1);
      name.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return name;
  }
  static std::vector<double> find(const std::map<std::string, std::vector<double>>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? std::vector<double>{} : it->second;
  }
  std::map<std::string, std::vector<double>> times_, rates_;
  std::map<std::string, double> syncs_;
};

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  // Each Threads call adds an instance. Names come out as, for example,
  // search_rpc/real_time/threads:8.
  benchmark::RegisterBenchmark("search_rpc", BM_SearchRpc)
      ->Threads(1)
      ->Threads(kThreads)
      ->UseRealTime()
      ->Repetitions(5);
  benchmark::RegisterBenchmark("search_handler", BM_SearchHandler)
      ->Threads(1)
      ->Threads(kThreads)
      ->UseRealTime()
      ->Repetitions(5);
  benchmark::RegisterBenchmark("search_scan", BM_SearchScan)
      ->Threads(1)
      ->Threads(kThreads)
      ->UseRealTime()
      ->Repetitions(5);
  // Each Arg becomes part of the name, for example index_add/100/real_time.
  benchmark::RegisterBenchmark("index_add", BM_IndexAdd)
      ->Arg(1)
      ->Arg(100)
      ->Arg(1000)
      ->UseRealTime()
      ->Repetitions(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("engine_commit_1000", BM_EngineCommit1000)
      ->UseRealTime()
      ->Repetitions(3)
      ->Unit(benchmark::kMillisecond);
  // These two do not use real time, so their names carry no /real_time suffix.
  benchmark::RegisterBenchmark("embed_reply_1000x768", BM_EmbedReply)->Repetitions(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("append_double_1000x768", BM_AppendDoubleLoop)
      ->Repetitions(3)
      ->Unit(benchmark::kMillisecond);
  // Repetitions of the benchmarks compared with each other run interleaved, so that a change in
  // the machine's load during the run falls on both sides of a ratio.
  std::vector<char*> args(argv, argv + argc);
  // Kept in a writable char array because Initialize takes non-const char pointers.
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Inserted right after argv[0], so the program name stays first.
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  // Initialize may remove the flags it recognizes and lower count to match.
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string threads = fmt::format("/real_time/threads:{}", kThreads);
  const double rpc = reporter.rate("search_rpc" + threads);
  const double scan = reporter.rate("search_scan" + threads);
  std::printf("\n%-44s %14s %14s %9s %7s %s\n", "measure", "ours", "peer", "ratio", "goal", "");
  const double rpc1 = reporter.rate("search_rpc/real_time/threads:1");
  const double scan1 = reporter.rate("search_scan/real_time/threads:1");
  std::printf("%-44s %12.0f/s %12.0f/s %9.2f %7s\n", "search RPC vs index scan, 1 thread (q/s)", rpc1, scan1,
              rpc1 / scan1, "-");
  const double handler1 = reporter.rate("search_handler/real_time/threads:1");
  const double handler = reporter.rate("search_handler" + threads);
  std::printf("%-44s %12.0f/s %12.0f/s %9.2f %7s\n", "search handler vs index scan, 1 thread (q/s)", handler1, scan1,
              handler1 / scan1, "-");
  std::printf("%-44s %12.0f/s %12.0f/s %9.2f %7s\n", "search handler vs index scan, 8 threads (q/s)", handler, scan,
              handler / scan, "-");
  // Only the eight-thread RPC-to-scan ratio carries a goal. The other search rows are shown for
  // comparison.
  std::printf("%-44s %12.0f/s %12.0f/s %9.2f %7s %s\n", "search RPC vs index scan, 8 threads (q/s)", rpc, scan,
              rpc / scan, ">= 0.8", verdict(rpc / scan >= 0.8));
  // The median real time of one 1,000-row commit, in milliseconds.
  const double commit = reporter.time("engine_commit_1000/real_time");
  for (int batch : {1, 100, 1000}) {
    const std::string name = fmt::format("index_add/{}/real_time", batch);
    // The ratio column is the engine's rate divided by the add rate. The goal compares times per
    // call instead, so for a 1,000-document add it is met when, for example, 70 ms is within 2 ×
    // 40 ms.
    std::printf("%-44s %12.0f/s %12.0f/s %9.2f %7s %s   (fsyncs/call: %.1f, engine %.1f)\n",
                fmt::format("index.add batch {} vs engine 1000-row commits (docs/s)", batch).c_str(),
                reporter.rate(name), reporter.rate("engine_commit_1000/real_time"),
                reporter.rate("engine_commit_1000/real_time") / reporter.rate(name), batch == 1000 ? "<= 2.0" : "-",
                batch == 1000 ? verdict(reporter.time(name) <= 2.0 * commit) : "", reporter.syncs(name),
                reporter.syncs("engine_commit_1000/real_time"));
  }
  // Looked up by their plain names, since these benchmarks have no real-time suffix.
  const double reply = reporter.time("embed_reply_1000x768");
  const double loop = reporter.time("append_double_1000x768");
  std::printf("%-44s %12.2fms %12.2fms %9.2f %7s %s\n", "embed reply 1000x768 vs append_double loop", reply, loop,
              reply / loop, "<= 1.5", verdict(reply / loop <= 1.5));
  std::printf("(time ratios: ours / peer; the machine is shared, so compare the ratios, not the figures)\n");
  // Returns 0 whether or not the goals are met.
  return 0;
}
