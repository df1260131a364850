/*
 * Implements jobs.list, jobs.status and jobs.cancel over two sources: the in-process JobTable,
 * keyed by text, and the process manager reached through proc_client, keyed by integer ids. The
 * helpers in the anonymous namespace take the table's lock, copy or update an entry, and release
 * the lock before returning. The handlers await the process manager only after that. Table entries
 * become items tagged "in_process", while process-manager records are passed through as they are
 * returned.
 */
#include "api/jobs.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <kjson/writer.h>

#include "state.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kavo::api {
namespace {

using nlohmann::json;

// The service's own tag among the process manager's jobs.
constexpr const char* kServiceTag = "kavo_embedder";

rpc::RpcError missing_key() { return rpc::RpcError::invalid_params("Missing job key or ID"); }

json not_running() { return json{{"cancelled", false}, {"message", "Job not found or not running"}}; }

// Builds one table entry's reply item. A missing job_id becomes JSON null.
json in_process_item(const std::string& key, const JobProgress& job) {
  // progress_pct becomes a double so that non-finite values (NaN, infinity) can be detected and
  // written as null instead.
  const double progress = static_cast<double>(job.progress_pct);
  return json{
      {"job_id", job.job_id ? json(*job.job_id) : json()},
      {"key", key},
      {"message", job.message},
      {"progress_pct", std::isfinite(progress) ? json(progress) : json()},
      {"source", "in_process"},
      {"status", job.status},
  };
}

// A process-manager job id: an integer that fits in signed 64 bits, written without a
// fraction or an exponent.
std::optional<std::int64_t> proc_job_id(const json& key) {
  // An unsigned number above the int64 maximum, e.g. 9223372036854775808, gives nullopt, so such a
  // key names no job.
  if (key.is_number_unsigned()) {
    const auto value = key.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  // Negative integers are accepted. A float such as 3.0 is neither integer type, so it gives
  // nullopt.
  if (key.is_number_integer()) return key.get<std::int64_t>();
  return std::nullopt;
}

json list_in_process(const JobTable& table) {
  json items = json::array();
  // The shared lock lets readers run together, and every item is copied before the lock is
  // released.
  std::shared_lock lock(table.lock);
  for (const auto& [key, job] : table.jobs) items.push_back(in_process_item(key, job));
  return items;
}

std::optional<json> find_in_process(const JobTable& table, const std::string& key) {
  std::shared_lock lock(table.lock);
  auto it = table.jobs.find(key);
  if (it == table.jobs.end()) return std::nullopt;
  return in_process_item(it->first, it->second);
}

struct Cancelled {
  std::optional<std::int64_t> job_id;  // the linked process-manager job, if any
};

// Marks a running entry cancelled; nothing when there is no such entry or it is not running.
std::optional<Cancelled> cancel_in_process(JobTable& table, const std::string& key) {
  // An exclusive lock, because the entry's status and message are changed.
  std::unique_lock lock(table.lock);
  auto it = table.jobs.find(key);
  // Only a "running" entry can be cancelled. An entry already cancelled or finished gives nullopt,
  // and the reply is "not running".
  if (it == table.jobs.end() || it->second.status != "running") return std::nullopt;
  it->second.status = "cancelled";
  it->second.message = "Cancelled by user";
  return Cancelled{it->second.job_id};
}

}  // namespace

boost::asio::awaitable<Result> handle_jobs_list(const StateHandle& state, json /*params*/) {
  json in_process = list_in_process(*state->jobs());
  json proc_jobs = json::array();
  // The process manager's jobs are appended in the order list_jobs returns them.
  for (auto& job : co_await state->proc_client()->list_jobs(kServiceTag)) proc_jobs.push_back(std::move(job));
  co_return json{{"in_process", std::move(in_process)}, {"proc_jobs", std::move(proc_jobs)}};
}

boost::asio::awaitable<Result> handle_jobs_status(const StateHandle& state, std::vector<json> params) {
  if (params.empty()) co_return std::unexpected(missing_key());
  // Only the first param is read; any others are ignored.
  json key = std::move(params.front());

  // A text key is looked up only in the table. A string such as "42" never reaches the process
  // manager and falls through to not_found.
  if (key.is_string()) {
    if (auto item = find_in_process(*state->jobs(), key.get_ref<const std::string&>())) co_return std::move(*item);
  } else if (auto id = proc_job_id(key)) {
    // An empty status answer falls through to the not_found reply.
    if (auto record = co_await state->proc_client()->job_status(*id)) {
      co_return json{{"job_id", *id}, {"source", "kavo_proc"}, {"status", std::move(*record)}};
    }
  }
  // The key is written as JSON, so a text key appears with its quotes.
  co_return json{{"message", "No job found for key: " + kjson::to_string(key)}, {"status", "not_found"}};
}

boost::asio::awaitable<Result> handle_jobs_cancel(const StateHandle& state, std::vector<json> params) {
  if (params.empty()) co_return std::unexpected(missing_key());
  json key = std::move(params.front());

  if (key.is_string()) {
    auto cancelled = cancel_in_process(*state->jobs(), key.get_ref<const std::string&>());
    if (!cancelled) co_return not_running();
    // The entry says "cancelled" whatever the process manager answers.
    if (cancelled->job_id) (void)co_await state->proc_client()->cancel_job(*cancelled->job_id);
    co_return json{{"cancelled", true}, {"key", std::move(key)}};
  }
  if (auto id = proc_job_id(key)) {
    // The process manager's boolean answer is returned as is, even false.
    const bool answer = co_await state->proc_client()->cancel_job(*id);
    co_return json{{"cancelled", answer}, {"job_id", *id}};
  }
  co_return not_running();
}

}  // namespace kavo::api
