// The corpus methods through the method table, in process, against the stand-in daemon:
// load_batch figures, the background load's job walk and cancel, the benchmark's parameters,
// failed loads that change nothing, and which methods wait while an import holds the slot.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "api/corpus.h"
#include "api/handler.h"
#include "embedderd_client.h"
#include "kavo/builtin_corpus.h"
#include "launcher.h"
#include "runtime.h"
#include "state.h"
#include "test_files.h"
#include "test_state.h"

namespace kavo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls until done() holds, for at most `limit`; a guard against hangs, not a timing check.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  // done() runs before the deadline check, so a condition that already holds returns at once; each
  // miss sleeps 5 ms, and after the deadline done() is not tried again.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class CorpusMethods : public ::testing::Test {
 protected:
  // One I/O worker: a handler that blocked it would hold up every other call.
  void start(std::vector<std::string> daemon_args = {}) {
    // The daemon records each request it gets into this file, which embed_requests reads back.
    record_ = scratch_ / "daemon.jsonl";
    // The recording flag goes after the test's own daemon arguments.
    daemon_args.insert(daemon_args.end(), {"--record", record_.string()});
    daemon_ = std::make_unique<standin::DaemonProcess>(daemon_args);
    auto client = EmbedderdClient::create(daemon_->url());
    ASSERT_TRUE(client.has_value()) << client.error();
    // Handlers and background jobs share the runtime's single worker executor through this state.
    state_ = make_test_state(ProcClient::standalone(), runtime_.workers().get_executor(),
                             std::make_shared<const EmbedderdClient>(std::move(*client)));
  }
  // A job's blocking step may still be on the pool after the job table says it is over: it
  // reports from inside the step. The runtime must outlive the completion the step posts back.
  void TearDown() override {
    // Work is drained before state_ and the daemon are dropped, so a late job still finds both.
    EXPECT_TRUE(runtime_.finish_work(60s)) << "a background job was still running";
    state_.reset();
    daemon_.reset();
  }

  std::future<api::Result> call_async(std::string_view method, json params = nullptr) {
    // The method comes from the same builtin table the server uses, so names and the is_built
    // check match what a client would reach.
    const api::Method* m = api::MethodTable::builtin().find(method);
    EXPECT_TRUE(m && m->is_built()) << method;
    // co_spawn with use_future hands back a std::future, letting the test thread block on a
    // coroutine that runs on the worker.
    return boost::asio::co_spawn(runtime_.workers(), api::call(*m, state_, std::move(params)), boost::asio::use_future);
  }
  api::Result call(std::string_view method, json params = nullptr) {
    auto f = call_async(method, std::move(params));
    // A handler that never finishes shows up as a failure naming the method.
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready) << method;
    return f.get();
  }
  json ok(std::string_view method, json params = nullptr) {
    auto r = call(method, std::move(params));
    EXPECT_TRUE(r.has_value()) << method << ": " << (r ? "" : r.error().message);
    // On error it returns a null json, so later comparisons fail instead of throwing.
    return r ? *r : json();
  }

  // Writes n pairs "question i"/"answer i" straight into the corpus store, holding its guard, so
  // tests skip the download; loads then give ids qa_0 to qa_(n-1).
  void fill_corpus(std::size_t n) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 0; i < n; ++i)
      pairs.emplace_back("question " + std::to_string(i), "answer " + std::to_string(i));
    auto guard = state_->corpus();
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((*guard)->insert_batch(pairs).has_value());
  }

  std::uint64_t doc_count(const std::string& ns = "default") {
    // with_namespace returns a result; value() throws if the namespace is missing.
    return state_->namespaces()
        ->with_namespace(ns, [](NamespaceState& s) -> std::uint64_t { return s.doc_count(); })
        .value();
  }
  bool stored(const std::string& id, const std::string& ns = "default") {
    return state_->namespaces()
        ->with_namespace(ns, [&](NamespaceState& s) { return s.storage()->get_doc(id).value().has_value(); })
        .value();
  }
  std::size_t embed_requests() {
    std::size_t n = 0;
    for (const std::string& line : testing::complete_lines(record_)) {
      // Each record line carries the request body as a string; parsing with exceptions off turns a
      // non-JSON body into a discarded value, which is_object rejects.
      json body = json::parse(json::parse(line).value("body", ""), nullptr, false);
      n += body.is_object() && body.value("method", "") == "embed";
    }
    return n;
  }
  // Returns the last reply seen, even when the poll gave up while the job still ran.
  json wait_job(const std::string& key) {
    json job;
    EXPECT_TRUE(eventually([&] {
      job = ok("corpus.job_status", json::array({key}));
      return job["status"] != "running";
    }));
    return job;
  }
  // The operation log's closing entry of the newest load_corpus operation, once there is one.
  std::optional<logging::LogEntry> closing_entry() {
    auto ring = state_->logger()->entries();
    // The log ring is read under a shared lock; walking newest first and skipping Started entries
    // yields the closing entry of the latest LoadCorpus operation.
    std::shared_lock lock(ring->lock);
    for (auto it = ring->entries.rbegin(); it != ring->entries.rend(); ++it) {
      if (it->operation == logging::OperationType::LoadCorpus && it->status != logging::LogStatus::Started) return *it;
    }
    return std::nullopt;
  }

  // Declared first, so it is destroyed last, after state_, the daemon and the scratch directory.
  Runtime runtime_{1};
  TempDir scratch_{"kavo-corpus-methods"};
  fs::path record_;
  std::unique_ptr<standin::DaemonProcess> daemon_;
  std::shared_ptr<AppState> state_;
};

TEST_F(CorpusMethods, LoadBatchFigures) {
  start();
  // An empty corpus is an error, not an empty batch.
  auto empty = call("corpus.load_batch", json::array({0, 10}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, -32000);
  EXPECT_EQ(empty.error().message, "Corpus is empty. Click 'Download TriviaQA' in Server Stats first.");
  fill_corpus(250);

  struct Case {
    json params;
    json expect;  // members the reply must hold
  };
  const std::uint64_t max = UINT64_MAX;
  // With 250 docs: start 0, batch 100 ends at 100, and progress is 100 / 250 = 40 %; start 200,
  // batch 100 is clamped to end 250, loading 50; a start at 240 with limit 1000 keeps total at the
  // corpus's 250; batch UINT64_MAX from 5 clamps to 250 with no overflow; limit 3, end 2 gives 2 /
  // 3, shown as 67.0.
  const Case cases[] = {
      {json{{"start_idx", 0}, {"batch_size", 100}},
       json{{"end", 100}, {"done", false}, {"progress", 40.0}, {"loaded", 100}, {"total", 250}, {"corpus_total", 250}}},
      {json{{"start_idx", 200}, {"batch_size", 100}},
       json{{"end", 250}, {"loaded", 50}, {"done", true}, {"progress", 100.0}}},
      {json{{"start_idx", 250}}, json{{"done", true}, {"loaded", 0}, {"progress", 100.0}, {"total", 250}}},
      {json{{"corpus_limit", 0}}, json{{"done", true}, {"loaded", 0}, {"progress", 100.0}, {"total", 0}}},
      {json{{"start_idx", 240}, {"corpus_limit", 1000}}, json{{"total", 250}, {"corpus_total", 250}, {"end", 250}}},
      {json{{"start_idx", 10}, {"batch_size", 0}},
       json{{"loaded", 0},
            {"done", false},
            {"start", 10},
            {"end", 10},
            {"performance", {{"docs_per_second", 0}, {"ms_per_doc", 0.0}}}}},
      {json{{"start_idx", 5}, {"batch_size", max}}, json{{"end", 250}, {"done", true}, {"loaded", 245}}},
      {json{{"start_idx", 1}, {"batch_size", 1}, {"corpus_limit", 3}}, json{{"progress", 67.0}, {"end", 2}}},
      // Only JSON integers count: these fall back to start 0, batch 100.
      {json{{"start_idx", 5.0}, {"batch_size", "7"}}, json{{"start", 0}, {"end", 100}}},
      {json::array({-1, 1.5, nullptr, ""}), json{{"start", 0}, {"end", 100}, {"namespace", "default"}}},
  };
  for (const auto& c : cases) {
    json reply = ok("corpus.load_batch", c.params);
    for (const auto& [key, value] : c.expect.items())
      EXPECT_EQ(reply[key], value) << c.params.dump() << " -> " << reply.dump();
    // Only the cases with done, loaded, progress and total and no end (start 250, and corpus_limit
    // 0) expect the four-member reply.
    if (c.expect.size() == 4 && c.expect.contains("progress") && c.expect["done"] == true &&
        !c.expect.contains("end")) {
      EXPECT_EQ(reply.size(), 4u) << reply.dump();  // the short form
    }
  }
  // The ranges above overlap, with 0 to 100 loaded three times, yet the count is 250, so reloading
  // an id adds no document.
  EXPECT_EQ(doc_count(), 250u);
  EXPECT_TRUE(stored("qa_0"));
  EXPECT_TRUE(stored("qa_249"));

  auto missing = call("corpus.load_batch", json{{"namespace", "nope"}});
  ASSERT_FALSE(missing.has_value());
  // A missing namespace gets its own code, -32004, apart from the -32000 of an empty corpus.
  EXPECT_EQ(missing.error().code, -32004);
  EXPECT_EQ(missing.error().message, "Namespace not found: 'nope'. Create it first with namespace.create");
}

TEST_F(CorpusMethods, LoadWalksItsJobToCompletion) {
  start();
  auto empty = call("corpus.load", json::array({10}));
  ASSERT_FALSE(empty.has_value());
  // corpus.load words its empty-corpus message differently from load_batch.
  EXPECT_EQ(empty.error().message, "Corpus is empty. Call corpus.download first to download TriviaQA dataset.");
  fill_corpus(120);

  json started = ok("corpus.load", json{{"count", 100}});
  // Without parameters beyond count, the reply names the defaults: namespace default, model Fast,
  // quality 1, and the job key built from the namespace.
  EXPECT_EQ(started, (json{{"count", 100},
                           {"job_key", "corpus.load.default"},
                           {"message", "Loading 100 corpus docs in background"},
                           {"model", "Fast"},
                           {"namespace", "default"},
                           {"quality", 1},
                           {"status", "started"}}));
  json job = wait_job("corpus.load.default");
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["progress_pct"], 100.0);
  // The rate reads inf when the elapsed time is zero, as load_rate_text shows below.
  EXPECT_TRUE(std::regex_match(job["message"].get<std::string>(),
                               std::regex(R"(Loaded 100 docs in \d+\.\ds \((\d+|inf) docs/sec\))")))
      << job.dump();
  EXPECT_EQ(doc_count(), 100u);
  EXPECT_TRUE(stored("qa_99"));
  // The log entry that closes the operation can appear after the job table already says completed,
  // so it is polled for.
  ASSERT_TRUE(eventually([&] { return closing_entry().has_value(); }));
  EXPECT_EQ(closing_entry()->status, logging::LogStatus::Completed);
  EXPECT_EQ(closing_entry()->metadata["loaded"], 100);

  // The next load continues at the namespace's count; 1000.0 is no integer, so 1000 applies.
  json rest = ok("corpus.load", json::array({1000.0}));
  // 120 in the corpus minus the 100 already in the namespace leaves 20.
  EXPECT_EQ(rest["count"], 20) << rest.dump();
  EXPECT_EQ(wait_job("corpus.load.default")["status"], "completed");
  EXPECT_EQ(doc_count(), 120u);
  json done = ok("corpus.load", json::array({UINT64_MAX}));
  // When nothing is left the reply is completed at once, with no background job.
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["already_loaded"], 120);
  EXPECT_EQ(done["message"], "Already loaded all 120 corpus documents for this namespace");
}

TEST(CorpusLoadRate, PrintsInfAndNaN) {
  EXPECT_EQ(api::corpus::load_rate_text(100, 0.0), "inf");
  EXPECT_EQ(api::corpus::load_rate_text(0, 0.0), "NaN");
  // 100 docs in 0.5 s gives 200; 1 doc in 3 s gives 0.33, printed as 0.
  EXPECT_EQ(api::corpus::load_rate_text(100, 0.5), "200");
  EXPECT_EQ(api::corpus::load_rate_text(1, 3.0), "0");
}

TEST_F(CorpusMethods, BenchmarkQueries) {
  start();
  struct Case {
    json params;
    std::size_t queries;
  };
  const Case cases[] = {
      {nullptr, 5},
      {json{{"queries", nullptr}}, 5},
      {json{{"queries", "capital"}}, 5},
      {json{{"queries", json::array({"a", 1})}}, 5},
      {json{{"queries", json::object()}}, 5},
      {json{{"queries", json::array({"a", "b"})}}, 2},
      {json{{"queries", json::array()}}, 0},
  };
  for (const auto& c : cases) {
    json reply = ok("corpus.benchmark", c.params);
    EXPECT_EQ(reply["queries"], c.queries) << c.params.dump();
    EXPECT_EQ(reply["results"].size(), c.queries) << c.params.dump();
    if (c.queries == 0) {
      EXPECT_TRUE(reply["avg_embed_us"].is_null());
      EXPECT_TRUE(reply["avg_search_us"].is_null());
      EXPECT_TRUE(reply["avg_total_us"].is_null());
    }
    for (const auto& r : reply["results"]) {
      EXPECT_TRUE(r["top_result"].is_null()) << "empty namespace";
      // Each query's total is exactly its embed time plus its search time.
      EXPECT_EQ(r["total_us"], r["embed_us"].get<std::uint64_t>() + r["search_us"].get<std::uint64_t>());
    }
  }
  // A top_k past 32 bits is taken as given; 5.0 is no integer, so the default of 10 applies.
  EXPECT_EQ(ok("corpus.benchmark", json::array({nullptr, 4294967306ull}))["top_k"], 4294967306ull);
  EXPECT_EQ(ok("corpus.benchmark", json::array({nullptr, 5.0}))["top_k"], 10);
  // The third positional parameter names the namespace.
  auto missing = call("corpus.benchmark", json::array({nullptr, 3, "nope"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, -32004);
}

TEST_F(CorpusMethods, CancelledLoadStopsBeforeItsNextBatch) {
  // Each embed request takes a while, so the cancel lands while the first batch is out.
  start({"--delay-ms", "400"});
  // Five embed batches' worth, so a load cancelled during the first batch has at least four left.
  fill_corpus(5 * api::corpus::kLoadEmbedBatch);
  json started = ok("corpus.load", json::array({5 * api::corpus::kLoadEmbedBatch}));
  ASSERT_EQ(started["status"], "started");
  // Waiting for the first recorded embed request puts the cancel while that batch is out.
  ASSERT_TRUE(eventually([&] { return embed_requests() >= 1; }));
  json cancelled = ok("jobs.cancel", json::array({"corpus.load.default"}));
  EXPECT_EQ(cancelled["cancelled"], true) << cancelled.dump();

  ASSERT_TRUE(eventually([&] { return closing_entry().has_value(); }));
  EXPECT_EQ(closing_entry()->status, logging::LogStatus::Failed);
  EXPECT_EQ(closing_entry()->message, "Cancelled by user");
  json job = ok("corpus.job_status", json::array({"corpus.load.default"}));
  EXPECT_EQ(job["status"], "cancelled");
  EXPECT_EQ(job["message"], "Cancelled by user");
  // The job stops at 10 %, before any batch is stored.
  EXPECT_EQ(job["progress_pct"], 10.0);
  EXPECT_EQ(doc_count(), 0u);
  EXPECT_FALSE(stored("qa_0"));
  // Fewer than 5 embed requests shows that later batches were never sent.
  EXPECT_LT(embed_requests(), 5u);
}

TEST_F(CorpusMethods, WrongDimensionsChangeNeitherIndexNorStore) {
  // A daemon that answers one 3-component vector for any number of texts.
  start({"--rpc-body",
         R"({"jsonrpc":"2.0","id":1,"result":{"embeddings":[{"values":[0.5,0.5,0.5]}],"precision":"fp32"}})"});
  fill_corpus(10);
  // The vectors are checked before anything is written, so the batch fails with the index and
  // store both still empty.
  auto batch = call("corpus.load_batch", json::array({0, 10}));
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().code, -32000);
  EXPECT_EQ(batch.error().message, "Vector dimension mismatch: expected 384, got 3");
  EXPECT_EQ(doc_count(), 0u);
  EXPECT_FALSE(stored("qa_0"));

  ok("corpus.load", json::array({10}));
  json job = wait_job("corpus.load.default");
  EXPECT_EQ(job["status"], "failed");
  // The background job fails at 60 % with the same cause under an "Indexing failed" prefix.
  EXPECT_EQ(job["progress_pct"], 60.0);
  EXPECT_EQ(job["message"], "Indexing failed: Vector dimension mismatch: expected 384, got 3");
  EXPECT_EQ(doc_count(), 0u);
  EXPECT_FALSE(stored("qa_0"));
}

// Caps the size any file of this process may grow to, for the life of the object; writes past
// it fail with EFBIG (SIGXFSZ ignored meanwhile).
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // With SIGXFSZ ignored, a write past the cap returns an error instead of killing the test
    // process.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; the saved hard limit stays, so the destructor can restore
    // the old soft limit.
    rlimit cap{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST_F(CorpusMethods, StoreFailuresLeaveTheIndexUntouched) {
  start();
  fill_corpus(8000);
  const fs::path store =
      state_->namespaces()->with_namespace("default", [](NamespaceState& s) { return s.storage()->path(); }).value();
  {
    // The namespace store cannot grow: its commit fails after the vectors were checked.
    FileSizeCap cap(fs::file_size(store));
    auto batch = call("corpus.load_batch", json{{"batch_size", 8000}});
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().code, -32000);
    // "File too large" is the C library's text for EFBIG.
    EXPECT_NE(batch.error().message.find("File too large"), std::string::npos) << batch.error().message;
    EXPECT_EQ(doc_count(), 0u);

    ok("corpus.load", json::array({8000}));
    json job = wait_job("corpus.load.default");
    EXPECT_EQ(job["status"], "failed");
    // A storage failure stops the job at 80 %, later than the 60 % of a vector failure.
    EXPECT_EQ(job["progress_pct"], 80.0);
    EXPECT_TRUE(job["message"].get<std::string>().starts_with("Storage failed: ")) << job.dump();
    EXPECT_EQ(doc_count(), 0u);
  }
}

TEST_F(CorpusMethods, HeldSlotHoldsUpOnlyTheMethodsThatNeedIt) {
  start();
  fill_corpus(3);
  std::future<api::Result> stats;
  {
    // The test holds the slot as an import holds it while it inserts.
    auto guard = state_->corpus_storage()->lock();
    for (const char* method : {"health", "info", "corpus.download_status", "jobs.list", "corpus.download"}) {
      const api::Method* m = api::MethodTable::builtin().find(method);
      // Methods this module does not build are skipped rather than failed.
      if (!m || !m->is_built()) continue;  // built by another module
      auto f = call_async(method);
      // Each of these answers within the timeout while the slot is held, so none of them takes it.
      ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << method << " waited for the slot";
      EXPECT_TRUE(f.get().has_value()) << method;
    }
    EXPECT_EQ(ok("corpus.download_status")["corpus_count"], 3);
    EXPECT_EQ(ok("corpus.download")["status"], "already_loaded");
    stats = call_async("corpus.stats");
    // 200 ms without a reply is taken as proof that corpus.stats waits on the slot.
    EXPECT_EQ(stats.wait_for(200ms), std::future_status::timeout) << "corpus.stats must wait for the slot";
    // Its wait is on the blocking pool: the one I/O worker still answers.
    EXPECT_EQ(ok("corpus.download_status")["corpus_count"], 3);
  }
  // The guard's scope has ended, so the slot is free and the stats call can finish.
  ASSERT_EQ(stats.wait_for(20s), std::future_status::ready);
  auto reply = stats.get();
  ASSERT_TRUE(reply.has_value());
  // The reply reports the 3 pairs filled above, the store's path and a non-zero size.
  EXPECT_EQ((*reply)["count"], 3);
  EXPECT_EQ((*reply)["db_path"], state_->corpus_path());
  EXPECT_GT((*reply)["size_bytes"].get<std::uint64_t>(), 0u);
}

TEST_F(CorpusMethods, DownloadStatusAnswersThroughoutAnImport) {
  start();
  EXPECT_EQ(ok("corpus.download_status")["status"], "not_started");
  EXPECT_EQ(ok("corpus.download")["status"], "started");
  json second = ok("corpus.download");
  // The second call can see the import still running or already done, depending on timing.
  EXPECT_TRUE(second["status"] == "already_running" || second["status"] == "already_loaded") << second.dump();
  json status;
  ASSERT_TRUE(eventually([&] {
    status = ok("corpus.download_status");
    return status["status"] != "running";
  }));
  EXPECT_EQ(status["status"], "completed") << status.dump();
  EXPECT_EQ(status["corpus_count"], builtin_corpus::kPairs);
  EXPECT_EQ(ok("corpus.stats")["count"], builtin_corpus::kPairs);
  // With no parameters the key defaults to corpus.load.default; the download ran under its own
  // key, so this one is not_found.
  EXPECT_EQ(ok("corpus.job_status"), (json{{"job_key", "corpus.load.default"},
                                           {"message", "No such job"},
                                           {"progress_pct", 0.0},
                                           {"status", "not_found"}}));
  EXPECT_EQ(ok("corpus.job_status", json{{"job_key", "corpus.download"}})["status"], "completed");
  // A bare string is neither an array nor an object, so it is rejected as invalid params, -32602.
  auto bad = call("corpus.job_status", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, -32602);
}

}  // namespace
}  // namespace kavo::testing
