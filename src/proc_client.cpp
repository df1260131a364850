/*
 * Connects this service to the optional process manager and forwards job and log calls to it.
 * connect_at probes the Unix socket once and yields either a standalone client with a null linked_
 * or one holding a shared Linked block, which carries the RPC client, its mutex and the log
 * counters. Each job call checks linked_, takes the mutex for the whole exchange and turns a
 * failed reply into an empty result after logging it. log adds an admission step before the mutex,
 * so a backlog beyond max_waiting_logs is dropped rather than queued. Copies of a linked client
 * share one Linked, and so share its mutex and counters.
 */
#include "proc_client.h"

#include <cstdlib>
#include <utility>

#include <logger/event.h>

#include "process_config.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kavo {
namespace {

constexpr const char* kTarget = "kavo_embedder_lib::proc_client";
constexpr const char* kSocketSuffix = "/kavo/var/sockets/kavo_proc/rpc.sock";

}  // namespace

// Every copy of a linked client shares this block; waiting_logs counts forwards that were admitted
// but do not yet hold the mutex, and dropped_logs only grows.
struct ProcClient::Linked {
  Linked(openrpc::OpenRpcTransport transport, std::size_t max_waiting_logs)
      : client(std::move(transport)), max_waiting_logs(max_waiting_logs) {}

  AsyncMutex mutex;  // held for a whole exchange
  proc_sdk::KavoProcRPCAPIClient client;
  const std::size_t max_waiting_logs;
  std::atomic<std::size_t> waiting_logs{0};
  std::atomic<std::uint64_t> dropped_logs{0};
};

std::string ProcClient::socket_path(const Config& config) {
  // A value that is not UTF-8 counts as unset; an empty one is used as it is.
  if (auto path = config.proc_socket.utf8()) return *path;
  // With HOME "/home/a" this gives "/home/a/kavo/var/sockets/kavo_proc/rpc.sock"; an empty HOME
  // gives a path starting at "/kavo".
  return config.home.utf8().value_or("/tmp") + kSocketSuffix;
}

asio::awaitable<ProcClient> ProcClient::connect(const Config& config) { return connect_at(socket_path(config)); }

asio::awaitable<ProcClient> ProcClient::connect_at(std::string socket_path, Options options) {
  // This is one attempt bounded by the deadline; on failure the client stays standalone for its
  // whole life and never retries.
  auto transport = co_await openrpc::OpenRpcTransport::connect_unix(socket_path, options.deadline);
  if (!transport) {
    KLOG_DEBUG(kTarget, "kavo_proc not available at {}: {} — running standalone", socket_path, transport.error());
    co_return standalone();
  }
  KLOG_DEBUG(kTarget, "Connected to kavo_proc at {}", socket_path);
  co_return ProcClient(std::make_shared<Linked>(std::move(*transport), options.max_waiting_logs));
}

asio::awaitable<std::vector<nlohmann::json>> ProcClient::list_jobs(std::optional<std::string> tag) const {
  std::vector<nlohmann::json> jobs;
  // A standalone client returns the empty list without touching any lock.
  if (!linked_) co_return jobs;
  proc_sdk::JobListInput params;
  if (tag) params.filter = proc_sdk::JobFilter{.tag = std::move(*tag)};
  // The guard lives until the coroutine returns, so the reply is read before another exchange can
  // start.
  auto guard = co_await linked_->mutex.lock();
  auto reply = co_await linked_->client.job_list(std::move(params));
  if (!reply) {
    KLOG_DEBUG(kTarget, "Failed to list kavo_proc jobs: {}", reply.error());
    co_return jobs;
  }
  if (reply->jobs) {
    jobs.reserve(reply->jobs->size());
    for (const auto& job : *reply->jobs) jobs.push_back(proc_sdk::to_json(job));
  }
  co_return jobs;
}

asio::awaitable<std::optional<nlohmann::json>> ProcClient::job_status(std::int64_t id) const {
  if (!linked_) co_return std::nullopt;
  auto guard = co_await linked_->mutex.lock();
  auto reply = co_await linked_->client.job_status({.id = id});
  if (!reply) {
    KLOG_DEBUG(kTarget, "Failed to get kavo_proc job status {}: {}", id, reply.error());
    co_return std::nullopt;
  }
  co_return proc_sdk::to_json(*reply);
}

asio::awaitable<bool> ProcClient::cancel_job(std::int64_t id) const {
  if (!linked_) co_return false;
  auto guard = co_await linked_->mutex.lock();
  auto reply = co_await linked_->client.job_cancel({.id = id});
  if (!reply) {
    KLOG_WARN(kTarget, "Failed to cancel kavo_proc job {}: {}", id, reply.error());
    co_return false;
  }
  co_return reply->ok;
}

asio::awaitable<void> ProcClient::log(std::string src, std::string content, std::vector<std::string> tags) const {
  if (!linked_) co_return;
  Linked& linked = *linked_;
  // A stalled process manager must not let forwards pile up without bound.
  if (linked.waiting_logs.fetch_add(1) >= linked.max_waiting_logs) {
    linked.waiting_logs.fetch_sub(1);
    linked.dropped_logs.fetch_add(1);
    co_return;
  }
  // Waiting undoes the increment exactly once, whether the mutex is obtained or the frame is
  // destroyed while suspended waiting for it.
  struct Waiting {
    std::atomic<std::size_t>& count;
    bool done = false;
    void leave() {
      if (!done) count.fetch_sub(1);
      done = true;
    }
    ~Waiting() { leave(); }
  } waiting{linked.waiting_logs};
  auto guard = co_await linked.mutex.lock();
  // Leaving as soon as the mutex is held means the cap limits only the forwards still queued, not
  // the one in flight.
  waiting.leave();

  proc_sdk::LogsInsertInput params{
      .src = std::move(src), .content = std::move(content), .context_name = "core", .tags = std::move(tags)};
  auto reply = co_await linked.client.logs_insert(std::move(params));
  if (!reply) KLOG_DEBUG(kTarget, "Failed to insert kavo_proc log: {}", reply.error());
}

// A standalone client reports zero, since it never drops a forward.
std::uint64_t ProcClient::dropped_logs() const { return linked_ ? linked_->dropped_logs.load() : 0; }

}  // namespace kavo
