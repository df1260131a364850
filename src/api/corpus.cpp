/*
 * Implements the corpus RPC handlers: downloading the built-in corpus into its own store,
 * reporting counts and job status, loading corpus records into a namespace in the background, a
 * batch load driven by the caller, and a search benchmark. Background work runs as detached
 * coroutines that report through a shared job table keyed by job name. Each new run raises the
 * entry's run number. A task changes an entry only while that entry still has the task's run
 * number and status "running", so a cancelled or replaced run leaves the entry alone. A load turns
 * records into id and text pairs and embeds them through the state's cached embedder. write_docs
 * then validates dimensions and writes the store and the index under the namespace's writer lock
 * on the blocking pool.
 */
#include "api/corpus.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/handlers.h"
#include "api/params.h"
#include "config.h"
#include "kavo/builtin_corpus.h"
#include "runtime.h"
#include "state.h"
#include "storage/corpus_import.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kavo::api {

namespace corpus {

// Divides records by seconds and spells out results that are not finite. 0 records in 0 seconds
// gives "NaN", 500 in 0 seconds gives "inf", and 500 in 2.0 seconds gives "500 / 2 = 250".
std::string load_rate_text(std::uint64_t records, double embed_seconds) {
  double rate = static_cast<double>(records) / embed_seconds;
  if (std::isnan(rate)) return "NaN";
  if (std::isinf(rate)) return rate > 0 ? "inf" : "-inf";
  return fmt::format("{:.0f}", rate);
}

// Id 42 becomes "qa_42". The number is the record's own id, so document ids follow the corpus
// numbering rather than the load order.
std::string doc_id(std::uint64_t id) { return "qa_" + std::to_string(id); }

// Question "Who?" with answer "Me" gives "Q: Who? A: Me", the text that is embedded and stored.
std::string doc_text(const std::string& question, const std::string& answer) {
  return "Q: " + question + " A: " + answer;
}

}  // namespace corpus

namespace {

// Declared first in a job's coroutine, so that it ends last: once the job's passing memory
// (the records, their texts and vectors, the daemon's replies) is freed, the allocator gives
// its free pages back instead of keeping the job's peak for the rest of the process's life.
struct ReleaseMemoryAtEnd {
  ReleaseMemoryAtEnd() = default;
  ReleaseMemoryAtEnd(const ReleaseMemoryAtEnd&) = delete;
  ReleaseMemoryAtEnd& operator=(const ReleaseMemoryAtEnd&) = delete;
  // Runs only when the object is destroyed, which in a coroutine is after every local declared
  // later has been destroyed.
  ~ReleaseMemoryAtEnd() { release_free_memory(); }
};

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The one fixed key of the download job, shared by the handler that starts it, by its reporter and
// by the status handlers.
constexpr const char* kDownloadKey = "corpus.download";
constexpr const char* kDownloadSource = "kavo_embedder.corpus.download";
// Tags attached to every proc log line written by the download and load tasks.
const std::vector<std::string> kCorpusTags = {"kavo_embedder", "corpus"};

// The benchmark's queries when the caller gives no usable list.
const std::vector<std::string> kDefaultQueries = {
    "What is the capital of France?",  "Who wrote Romeo and Juliet?",
    "What year did World War II end?", "What is the largest planet in our solar system?",
    "Who invented the telephone?",
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Clamps at the maximum instead of wrapping. max - 1 plus 5 gives max, so an offset plus a count
  // can never wrap to a small number below the corpus total.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Clock::duration since(Clock::time_point mark) {
  auto elapsed = Clock::now() - mark;
  // Clamps a negative difference to zero, so whole_ms and whole_us never cast a negative count to
  // unsigned.
  return elapsed.count() < 0 ? Clock::duration::zero() : elapsed;
}

std::uint64_t whole_ms(Clock::duration d) {
  // Truncates rather than rounds: 1999 microseconds gives 1 ms.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t whole_us(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// JSON has no NaN or infinity, so a value that is not finite becomes null.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(); }

json job_reply(const std::string& key, const JobProgress& job) {
  // The same four-field shape that the job status handler returns for any existing job.
  return json{{"job_key", key},
              {"message", job.message},
              {"progress_pct", finite_or_null(static_cast<double>(job.progress_pct))},
              {"status", job.status}};
}

std::optional<JobProgress> copy_job(const JobTable& table, const std::string& key) {
  // Returns a copy taken under a shared lock, so the caller reads the job after the lock is
  // released without racing writers.
  std::shared_lock lock(table.lock);
  auto it = table.jobs.find(key);
  if (it == table.jobs.end()) return std::nullopt;
  return it->second;
}

// Starts a run under `key`, replacing any earlier entry; returns the run's number.
std::uint64_t start_run(JobTable& table, const std::string& key, std::string message) {
  std::unique_lock lock(table.lock);
  auto& entry = table.jobs[key];
  std::uint64_t run = entry.run + 1;
  // The whole entry is replaced, not just its status, which resets message and progress. A task
  // still holding the old run number then fails the run test in update_own.
  entry = JobProgress{std::nullopt, "running", std::move(message), 0.0f, run};
  return run;
}

// The corpus documents of the records, in record order.
struct CorpusDocs {
  std::vector<std::string> ids;
  std::vector<std::string> texts;
};

CorpusDocs corpus_docs(const std::vector<storage::QAEntry>& records) {
  CorpusDocs docs;
  docs.ids.reserve(records.size());
  docs.texts.reserve(records.size());
  for (const auto& r : records) {
    // ids[i] and texts[i] both come from records[i], so later code can pair them by position.
    docs.ids.push_back(corpus::doc_id(r.id));
    docs.texts.push_back(corpus::doc_text(r.question, r.answer));
  }
  return docs;
}

// How a validated batch of documents went into a namespace.
struct WriteOutcome {
  // Each kind of failure leads to its own job message in load_task; None means the store and index
  // writes both went through.
  enum class Failure { None, Dimension, Store, Namespace } failure = Failure::None;
  std::string message;
  Clock::duration store_time{};
  Clock::duration index_time{};
};

// "Vector dimension mismatch: expected {d}, got {n}" for the first vector of another length.
std::optional<std::string> dimension_error(const retrieval::QuantizedIndex& index,
                                           const std::vector<std::vector<float>>& vectors) {
  for (const auto& v : vectors) {
    // If the index's dimension is 384 and a vector has 383 floats, the message reads "expected
    // 384, got 383". Only the first bad vector is named.
    if (v.size() != index.dimension()) {
      return fmt::format("Vector dimension mismatch: expected {}, got {}", index.dimension(), v.size());
    }
  }
  return std::nullopt;
}

// Blocking: under the namespace's writer lock, checks every vector's dimension, writes the
// store (when the namespace has one) in one transaction, then updates the index. A failure
// at any step leaves both as they were. `before_store` runs once the vectors are known good.
template <class BeforeStore>
WriteOutcome write_docs(NamespaceManager& namespaces, const std::string& ns, const CorpusDocs& docs,
                        const std::vector<std::vector<float>>& vectors, BeforeStore before_store) {
  WriteOutcome out;
  auto done = namespaces.with_namespace(ns, [&](NamespaceState& state) {
    std::lock_guard writer(state.writer());
    if (auto bad = dimension_error(state.index(), vectors)) {
      out.failure = WriteOutcome::Failure::Dimension;
      out.message = std::move(*bad);
      return;
    }
    // Runs inside the writer lock, after validation and before the store write, so its stage
    // update appears only once the vectors have passed.
    before_store();
    // Only positions present in both lists are written; surplus ids or vectors are ignored.
    std::size_t pairs = std::min(docs.ids.size(), vectors.size());
    auto store_mark = Clock::now();
    // A namespace without storage goes straight to the index, leaving store_time close to zero.
    if (auto* store = state.storage()) {
      std::vector<storage::DocWrite> items;
      items.reserve(pairs);
      for (std::size_t i = 0; i < pairs; ++i) items.push_back({docs.ids[i], docs.texts[i], vectors[i], nullptr});
      // Returning on a failed store, before the index add, keeps the index from holding documents
      // that the store lacks.
      if (auto stored = store->put_batch(items); !stored) {
        out.failure = WriteOutcome::Failure::Store;
        out.message = stored.error().message();
        return;
      }
    }
    out.store_time = since(store_mark);
    auto index_mark = Clock::now();
    auto added = state.index().add(std::span(docs.ids).first(pairs), std::span(vectors).first(pairs));
    out.index_time = since(index_mark);
    // The vectors were checked above under the same lock, so the index takes them all.
    if (!added) {
      out.failure = WriteOutcome::Failure::Dimension;
      out.message = added.error();
    }
  });
  // When with_namespace itself fails, the callback's outcome is replaced by a Namespace failure
  // carrying with_namespace's message.
  if (!done) {
    out.failure = WriteOutcome::Failure::Namespace;
    out.message = done.error();
  }
  return out;
}

// ---------------------------------------------------------------- corpus.download

// The import's job updates: only an entry that is present changes.
storage::ImportReporter download_reporter(std::shared_ptr<JobTable> jobs) {
  // Holds the job table by shared pointer, so the reporter stays usable on the blocking pool after
  // the handler has returned.
  return [jobs = std::move(jobs)](const storage::ImportUpdate& u) {
    std::unique_lock lock(jobs->lock);
    auto it = jobs->jobs.find(kDownloadKey);
    // A missing entry is left alone, so the reporter never creates a job.
    if (it == jobs->jobs.end()) return;
    if (u.status) it->second.status = *u.status;
    if (u.progress_pct) it->second.progress_pct = *u.progress_pct;
    // The message is replaced on every update, even when status and progress are absent from it.
    it->second.message = u.message;
  };
}

boost::asio::awaitable<void> download_task(StateHandle state) {
  const ReleaseMemoryAtEnd release;
  co_await state->proc_client()->log(kDownloadSource, "Starting corpus extraction", kCorpusTags);
  std::string outcome;
  // The try covers the import, so an exception becomes a logged outcome instead of escaping the
  // detached coroutine. The job entry itself changes only through the reporter; this task only
  // logs.
  try {
    // Everything the import needs is captured by value, because it runs on the blocking pool while
    // this coroutine is suspended.
    auto import = [path = state->corpus_path(), slot = state->corpus_storage(),
                   reporter = download_reporter(state->jobs())] {
      return storage::import_corpus(builtin_corpus::member(), path, *slot, reporter);
    };
    auto result = co_await run_blocking(import);
    outcome = result ? fmt::format("Corpus download completed: {} entries", *result)
                     : "Corpus download failed: " + result.error();
  } catch (const std::exception& e) {
    outcome = std::string("Corpus download task error: ") + e.what();
  }
  co_await state->proc_client()->log(kDownloadSource, outcome, kCorpusTags);
}

// ---------------------------------------------------------------- corpus.load

struct LoadRun {
  StateHandle state;
  std::string ns;
  std::string key;
  // The number that start_run returned; update_own compares it with the entry's number to tell
  // this load apart from a later one.
  std::uint64_t run;
  std::uint8_t quality;
  // The corpus records the handler read. load_task turns them into documents and then frees them.
  std::vector<storage::QAEntry> records;
};

// Updates this run's entry while it is still running; false when the entry was cancelled or
// replaced by a later load, so the task must leave it alone.
template <class F>
bool update_own(JobTable& table, const LoadRun& r, F change) {
  std::unique_lock lock(table.lock);
  auto it = table.jobs.find(r.key);
  // A load started as run 2 stops changing its entry once a new load makes the entry run 3, or
  // once the status is no longer "running".
  if (it == table.jobs.end() || it->second.run != r.run || it->second.status != "running") return false;
  change(it->second);
  return true;
}

bool still_own(JobTable& table, const LoadRun& r) {
  // Makes no change, so the call only reports whether this run still owns its entry.
  return update_own(table, r, [](JobProgress&) {});
}

bool set_stage(JobTable& table, const LoadRun& r, float pct, std::string message) {
  return update_own(table, r, [&](JobProgress& job) {
    job.progress_pct = pct;
    job.message = std::move(message);
  });
}

boost::asio::awaitable<void> load_task(LoadRun r) {
  const ReleaseMemoryAtEnd release;
  auto& state = *r.state;
  auto& jobs = *state.jobs();
  auto& log = *state.logger();
  const std::uint64_t m = r.records.size();
  const std::string source = "kavo_embedder.corpus.load." + r.ns;
  // The operation log entry. fail, cancelled and the success path each close it, and at most one
  // of them runs.
  const std::uint64_t entry = log.log_operation_start(logging::OperationType::LoadCorpus, r.ns,
                                                      fmt::format("Load {} corpus docs (background)", m));
  co_await state.proc_client()->log(source, fmt::format("Starting corpus load: {} docs", m), kCorpusTags);
  const auto start = Clock::now();

  // Marks the entry failed only while this run still owns it, but always records the error against
  // the operation entry.
  auto fail = [&](const std::string& text) {
    std::unique_lock lock(jobs.lock);
    auto it = jobs.jobs.find(r.key);
    if (it != jobs.jobs.end() && it->second.run == r.run && it->second.status == "running") {
      it->second.status = "failed";
      it->second.message = text;
    }
    log.log_operation_error(entry, r.ns, text, whole_ms(since(start)));
  };
  // A cancelled run leaves the job entry untouched, because whoever cancelled or replaced it now
  // owns it.
  auto cancelled = [&] { log.log_operation_error(entry, r.ns, "Cancelled by user", whole_ms(since(start))); };

  CorpusDocs docs = corpus_docs(r.records);
  // The records are freed right after conversion, with shrink_to_fit giving back their capacity,
  // so only docs stays in memory while embedding.
  r.records.clear();
  r.records.shrink_to_fit();
  // This return, and each like it below, hands back the helper's void result and ends the task.
  if (!set_stage(jobs, r, 10.0f, fmt::format("Embedding {} docs...", m))) co_return cancelled();

  std::vector<std::vector<float>> vectors;
  vectors.reserve(docs.texts.size());
  Clock::duration embed_time{};
  // Embeds in slices of kLoadEmbedBatch texts and checks ownership before each slice, so a cancel
  // takes effect between embedder calls. With a batch of 100 and 250 texts, the slices are
  // [0,100), [100,200) and [200,250).
  for (std::size_t first = 0; first < docs.texts.size(); first += corpus::kLoadEmbedBatch) {
    if (!still_own(jobs, r)) co_return cancelled();
    std::size_t last = std::min(docs.texts.size(), first + corpus::kLoadEmbedBatch);
    std::vector<std::string> batch(docs.texts.begin() + static_cast<std::ptrdiff_t>(first),
                                   docs.texts.begin() + static_cast<std::ptrdiff_t>(last));
    auto mark = Clock::now();
    auto embedded = co_await state.embed_cached(std::move(batch), r.quality);
    // Only the time spent waiting on the embedder counts, so the reported docs/sec measures
    // embedding and excludes indexing.
    embed_time += since(mark);
    if (!embedded) co_return fail("Embedding failed: " + embedded.error().message);
    for (auto& v : *embedded) vectors.push_back(std::move(v));
  }

  if (!set_stage(jobs, r, 60.0f, fmt::format("Indexing {} docs...", m))) co_return cancelled();
  // Captures locals by reference. The coroutine stays suspended on this result, so docs and
  // vectors remain alive for the whole blocking call.
  auto outcome = co_await run_blocking([&] {
    return write_docs(*state.namespaces(), r.ns, docs, vectors,
                      [&] { set_stage(jobs, r, 80.0f, fmt::format("Storing {} docs...", m)); });
  });
  switch (outcome.failure) {
    case WriteOutcome::Failure::None: break;
    case WriteOutcome::Failure::Dimension:
    // A missing namespace is reported under the same "Indexing failed" prefix as a dimension
    // mismatch.
    case WriteOutcome::Failure::Namespace: co_return fail("Indexing failed: " + outcome.message);
    case WriteOutcome::Failure::Store: co_return fail("Storage failed: " + outcome.message);
  }

  const auto total = since(start);
  // 1000 docs in 12.34s with 8.0s of embedding reads "Loaded 1000 docs in 12.3s (125 docs/sec)".
  const std::string done = fmt::format("Loaded {} docs in {:.1f}s ({} docs/sec)", m, seconds(total),
                                       corpus::load_rate_text(m, seconds(embed_time)));
  // A run cancelled during the write still completes the write, but its entry is left unchanged;
  // the operation log records completion either way.
  update_own(jobs, r, [&](JobProgress& job) {
    job.status = "completed";
    job.progress_pct = 100.0f;
    job.message = done;
  });
  const std::uint64_t ms = whole_ms(total);
  log.log_operation_complete(entry, r.ns, done, ms, json{{"loaded", m}, {"total_ms", ms}});
  co_await state.proc_client()->log(source, fmt::format("Corpus load completed: {} docs in {:.1f}s", m, seconds(total)),
                                    kCorpusTags);
}

}  // namespace

// ---------------------------------------------------------------- handlers

boost::asio::awaitable<Result> handle_corpus_stats(const StateHandle& state, json /*params*/) {
  // Takes and releases the corpus guard inside the blocking call. A corpus that is not open
  // reports a count and size of 0 instead of failing.
  auto count_and_size = [state]() -> Result {
    auto guard = state->corpus();
    if (!guard) return std::unexpected(std::move(guard.error()));
    std::uint64_t count = 0;
    std::uint64_t size = 0;
    if (*guard) {
      // A failed count reads as 0.
      count = (*guard)->count().value_or(0);
      size = (*guard)->file_size();
    }
    return json{{"count", count},
                {"db_path", state->corpus_path()},
                {"size_bytes", size},
                {"size_mb", static_cast<double>(size) / 1048576.0}};
  };
  co_return co_await run_blocking(count_and_size);
}

boost::asio::awaitable<Result> handle_corpus_download(const StateHandle& state, json /*params*/) {
  // Counted without the slot's lock: an import in progress never holds this reply up.
  if (std::uint64_t count = state->corpus_count().value_or(0); count > 0) {
    co_return json{{"count", count}, {"db_path", state->corpus_path()}, {"status", "already_loaded"}};
  }
  // A running download is reported instead of starting a second one. A finished or failed entry is
  // replaced by start_run.
  if (auto job = copy_job(*state->jobs(), kDownloadKey); job && job->status == "running") {
    co_return json{{"message", job->message}, {"status", "already_running"}};
  }
  // The entry is set to running before the task is spawned, so a status query right after this
  // reply already sees it.
  start_run(*state->jobs(), kDownloadKey, "Starting corpus download...");
  // The executor is fetched in a statement of its own: g++ 12 destroys the temporaries of a
  // full expression that holds a co_await twice.
  auto executor = co_await boost::asio::this_coro::executor;
  // Detached, so the reply returns at once; the task reports only through the job table and the
  // proc log.
  boost::asio::co_spawn(executor, download_task(state), boost::asio::detached);
  co_return json{{"message", "Corpus download started in background"}, {"status", "started"}};
}

boost::asio::awaitable<Result> handle_corpus_download_status(const StateHandle& state, json /*params*/) {
  auto job = copy_job(*state->jobs(), kDownloadKey);
  const std::uint64_t count = state->corpus_count().value_or(0);
  // A job entry in any state takes precedence over the count. Without an entry, a non-empty corpus
  // is shown as completed.
  if (job) {
    co_return json{{"corpus_count", count},
                   {"message", job->message},
                   {"progress_pct", finite_or_null(static_cast<double>(job->progress_pct))},
                   {"status", job->status}};
  }
  if (count > 0) {
    co_return json{{"corpus_count", count},
                   {"message", fmt::format("{} entries in corpus", count)},
                   {"progress_pct", 100.0},
                   {"status", "completed"}};
  }
  co_return json{
      {"corpus_count", 0}, {"message", "Corpus not downloaded yet"}, {"progress_pct", 0.0}, {"status", "not_started"}};
}

boost::asio::awaitable<Result> handle_corpus_job_status(const StateHandle& state, std::vector<json> params) {
  const json& first = params::param_at(params, 0);
  // A missing or non-string first parameter falls back to the default namespace's load key.
  const std::string key = first.is_string() ? first.get<std::string>() : "corpus.load.default";
  if (auto job = copy_job(*state->jobs(), key)) co_return job_reply(key, *job);
  co_return json{{"job_key", key}, {"message", "No such job"}, {"progress_pct", 0.0}, {"status", "not_found"}};
}

boost::asio::awaitable<Result> handle_corpus_load(const StateHandle& state, std::vector<json> params) {
  // The count defaults to 1000 documents.
  const std::uint64_t count = params::read_unsigned(params::param_at(params, 0)).value_or(1000);
  const std::string ns = params::read_namespace(params::param_at(params, 1));
  // One key per namespace, so loads into different namespaces can run side by side, while a second
  // load into the same namespace is refused while the first is running.
  const std::string key = "corpus.load." + ns;

  auto config = state->namespaces()->get_config(ns);
  // Checked before the job table, so an unknown namespace never gets a job entry.
  if (!config) co_return std::unexpected(rpc::RpcError::namespace_not_found(NamespaceManager::not_found_message(ns)));
  const std::uint8_t q = config->quality;
  const std::string model(quality_display_name(q));

  if (auto job = copy_job(*state->jobs(), key); job && job->status == "running") {
    co_return json{{"job_key", key},
                   {"message", job->message},
                   {"progress_pct", finite_or_null(static_cast<double>(job->progress_pct))},
                   {"status", "already_running"}};
  }
  // The namespace's current document count is the corpus offset to continue from; a namespace
  // holding 300 docs loads records from 300 on. A failed lookup reads as 0.
  const std::uint64_t offset =
      state->namespaces()
          ->with_namespace(ns, [](NamespaceState& s) -> std::uint64_t { return s.doc_count(); })
          .value_or(0);
  const std::uint64_t total = state->corpus_count().value_or(0);
  if (total == 0) {
    co_return std::unexpected(
        rpc::RpcError::operation_failed("Corpus is empty. Call corpus.download first to download TriviaQA dataset."));
  }
  // With total 1000, offset 300 and count 1000, end is min(1000, 1300) = 1000 and n is 700. With
  // an offset of 1000 or more, n is 0 and no job starts.
  const std::uint64_t end = std::min(total, saturating_add(offset, count));
  const std::uint64_t n = end > offset ? end - offset : 0;
  if (n == 0) {
    co_return json{{"already_loaded", offset},
                   {"corpus_total", total},
                   {"loaded", 0},
                   {"message", fmt::format("Already loaded all {} corpus documents for this namespace", offset)},
                   {"model", model},
                   {"namespace", ns},
                   {"quality", q},
                   {"status", "completed"}};
  }

  auto read_range = [state, offset, n]() -> std::expected<std::vector<storage::QAEntry>, rpc::RpcError> {
    auto guard = state->corpus();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!*guard) return std::unexpected(rpc::RpcError::operation_failed("Corpus storage not available"));
    auto range = (*guard)->get_range(offset, n);
    if (!range)
      return std::unexpected(rpc::RpcError::operation_failed("Failed to load corpus: " + range.error().message()));
    return std::move(*range);
  };
  // The range is read before any job entry exists, so a read failure goes back to the caller and
  // leaves the table unchanged.
  auto read = co_await run_blocking(read_range);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The job and the reply use the number of records actually read, not n.
  const std::uint64_t m = read->size();

  const std::uint64_t run = start_run(*state->jobs(), key, fmt::format("Loading {} corpus docs into '{}'...", m, ns));
  auto executor = co_await boost::asio::this_coro::executor;
  // The task takes copies of the state and names and owns the records, since the handler's locals
  // end with this reply.
  LoadRun task{state, ns, key, run, q, std::move(*read)};
  boost::asio::co_spawn(executor, load_task(std::move(task)), boost::asio::detached);
  co_return json{
      {"count", m},         {"job_key", key},  {"message", fmt::format("Loading {} corpus docs in background", m)},
      {"model", model},     {"namespace", ns}, {"quality", q},
      {"status", "started"}};
}

boost::asio::awaitable<Result> handle_corpus_load_batch(const StateHandle& state, std::vector<json> params) {
  // Declared first, so free memory is given back after the batch's docs and vectors are destroyed
  // at the end of this call.
  const ReleaseMemoryAtEnd release;
  // Defaults are start 0, batch 100 and limit 10000; the reply's end is where a following batch
  // would start.
  const std::uint64_t start = params::read_unsigned(params::param_at(params, 0)).value_or(0);
  const std::uint64_t batch_size = params::read_unsigned(params::param_at(params, 1)).value_or(100);
  const std::uint64_t corpus_limit = params::read_unsigned(params::param_at(params, 2)).value_or(10000);
  const std::string ns = params::read_namespace(params::param_at(params, 3));

  auto config = state->namespaces()->get_config(ns);
  if (!config) co_return std::unexpected(rpc::RpcError::namespace_not_found(NamespaceManager::not_found_message(ns)));
  const std::uint8_t q = config->quality;

  struct Slice {
    std::uint64_t count = 0;
    std::uint64_t total = 0;
    std::uint64_t end = 0;
    std::vector<storage::QAEntry> records;
  };
  auto read_slice = [state, start, batch_size, corpus_limit]() -> std::expected<Slice, rpc::RpcError> {
    auto guard = state->corpus();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!*guard) return std::unexpected(rpc::RpcError::operation_failed("Corpus storage not available"));
    Slice s;
    s.count = (*guard)->count().value_or(0);
    if (s.count == 0) {
      return std::unexpected(
          rpc::RpcError::operation_failed("Corpus is empty. Click 'Download TriviaQA' in Server Stats first."));
    }
    // With a corpus of 50000, a limit of 10000, start 9950 and batch 100, total is 10000 and end
    // is min(10000, 10050) = 10000, so 50 records are read.
    s.total = std::min(s.count, corpus_limit);
    // At or past the limit, the slice comes back with no records and end 0, and the handler
    // reports done without embedding.
    if (start >= s.total) return s;
    s.end = std::min(s.total, saturating_add(start, batch_size));
    auto range = (*guard)->get_range(start, s.end - start);
    if (!range)
      return std::unexpected(rpc::RpcError::operation_failed("Failed to load corpus: " + range.error().message()));
    s.records = std::move(*range);
    return s;
  };
  auto slice = co_await run_blocking(read_slice);
  if (!slice) co_return std::unexpected(std::move(slice.error()));
  if (start >= slice->total) {
    co_return json{{"done", true}, {"loaded", 0}, {"progress", 100.0}, {"total", slice->total}};
  }
  const std::uint64_t m = slice->records.size();
  CorpusDocs docs = corpus_docs(slice->records);
  slice->records.clear();

  auto embed_mark = Clock::now();
  auto embedded = co_await state->embed_cached(docs.texts, q);
  const std::uint64_t embed_ms = whole_ms(since(embed_mark));
  if (!embedded) co_return std::unexpected(std::move(embedded.error()));

  // The before-store callback does nothing here, since no job entry tracks a batch.
  auto outcome = co_await run_blocking([&] { return write_docs(*state->namespaces(), ns, docs, *embedded, [] {}); });
  if (outcome.failure != WriteOutcome::Failure::None) {
    co_return std::unexpected(rpc::RpcError::operation_failed(outcome.message));
  }
  const std::uint64_t index_ms = whole_ms(outcome.index_time);
  const std::uint64_t store_ms = whole_ms(outcome.store_time);

  std::uint64_t docs_per_second = 0;
  // Computed from whole milliseconds: 50 docs in 400 ms gives 125. Under 1 ms, the rate stays 0.
  if (embed_ms > 0) {
    double rate = static_cast<double>(m) / static_cast<double>(embed_ms) * 1000.0;
    if (std::isnan(rate) || rate < 0) {
      docs_per_second = 0;
    } else if (rate >= 18446744073709551616.0) {
      docs_per_second = std::numeric_limits<std::uint64_t>::max();
    } else {
      docs_per_second = static_cast<std::uint64_t>(rate);
    }
  }
  // Also based on whole milliseconds; a batch of 0 docs gives 0.0.
  const double ms_per_doc = m == 0 ? 0.0 : static_cast<double>(embed_ms) / static_cast<double>(m);
  // An end of 7500 out of a total of 10000 gives 75.
  const double progress = std::round(static_cast<double>(slice->end) / static_cast<double>(slice->total) * 100.0);
  co_return json{
      {"corpus_total", slice->count},
      {"done", slice->end >= slice->total},
      {"end", slice->end},
      {"loaded", m},
      {"namespace", ns},
      {"performance", {{"docs_per_second", docs_per_second}, {"ms_per_doc", finite_or_null(ms_per_doc)}}},
      {"progress", finite_or_null(progress)},
      {"start", start},
      {"timing",
       {{"embed_ms", embed_ms},
        {"index_ms", index_ms},
        {"store_ms", store_ms},
        {"total_ms", embed_ms + index_ms + store_ms}}},
      {"total", slice->total},
  };
}

boost::asio::awaitable<Result> handle_corpus_benchmark(const StateHandle& state, std::vector<json> params) {
  const json& given = params::param_at(params, 0);
  std::vector<std::string> queries;
  // Custom queries are used only when every element is a string; a mixed array or a non-array
  // falls back to the defaults. An empty array passes and leaves no queries.
  if (given.is_array() && std::all_of(given.begin(), given.end(), [](const json& q) { return q.is_string(); })) {
    for (const auto& q : given) queries.push_back(q.get<std::string>());
  } else {
    queries = kDefaultQueries;
  }
  const std::uint64_t top_k = params::read_unsigned(params::param_at(params, 1)).value_or(10);
  const std::string ns = params::read_namespace(params::param_at(params, 2));

  auto config = state->namespaces()->get_config(ns);
  if (!config) co_return std::unexpected(rpc::RpcError::namespace_not_found(NamespaceManager::not_found_message(ns)));
  const std::uint8_t q = config->quality;

  // Summed in 128 bits, so adding many 64-bit microsecond times does not wrap.
  unsigned __int128 embed_sum = 0;
  unsigned __int128 search_sum = 0;
  json results = json::array();
  for (const auto& query : queries) {
    auto t0 = Clock::now();
    std::vector<std::string> one(1, query);
    auto embedded = co_await state->embed_cached(std::move(one), q);
    if (!embedded) co_return std::unexpected(std::move(embedded.error()));
    // Embedding time covers the whole embed_cached call, cache lookup included.
    const std::uint64_t embed_us = whole_us(since(t0));
    embed_sum += embed_us;

    auto t1 = Clock::now();
    // An empty embedding result searches with an empty vector instead of failing here.
    std::vector<float> vector = embedded->empty() ? std::vector<float>{} : std::move(embedded->front());
    auto hits = state->namespaces()->with_namespace(
        ns, [&](NamespaceState& s) { return s.index().search_with_filters(vector, static_cast<std::size_t>(top_k)); });
    // The outer result is the namespace lookup; the inner one is the search itself.
    if (!hits) co_return std::unexpected(rpc::RpcError::namespace_not_found(hits.error()));
    if (!*hits) co_return std::unexpected(rpc::RpcError::operation_failed(hits->error()));
    const std::uint64_t search_us = whole_us(since(t1));
    search_sum += search_us;

    json top = json();
    // top_result stays null when the search finds nothing.
    if (!(*hits)->empty()) {
      const Hit& best = (*hits)->front();
      top = json{{"id", best.id}, {"score", finite_or_null(static_cast<double>(best.score))}};
    }
    results.push_back(json{{"embed_us", embed_us},
                           {"query", query},
                           {"search_us", search_us},
                           {"top_result", std::move(top)},
                           {"total_us", embed_us + search_us}});
  }
  const double n = static_cast<double>(queries.size());
  // With no queries, every average is null, which avoids dividing by zero.
  auto average = [&](unsigned __int128 sum) { return queries.empty() ? json() : json(static_cast<double>(sum) / n); };
  co_return json{{"avg_embed_us", average(embed_sum)},
                 {"avg_search_us", average(search_sum)},
                 {"avg_total_us", average(embed_sum + search_sum)},
                 {"model", std::string(quality_display_name(q))},
                 {"namespace", ns},
                 {"quality", q},
                 {"queries", queries.size()},
                 {"results", std::move(results)},
                 {"top_k", top_k}};
}

}  // namespace kavo::api
