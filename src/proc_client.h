#pragma once
// The service's only way to the optional process manager kavo_proc.
//
// connect() looks for the process manager once, at start-up, and fixes for the life
// of the process whether the service runs linked or standalone. No operation fails
// towards its caller: standalone, each returns its empty result at once; linked, a
// failed exchange is logged as an event of "kavo_embedder_lib::proc_client" and
// turned into the same empty result, and the next call tries again.
//
// Linked calls are serialised by a first-come-first-served asynchronous mutex, held
// for the whole exchange, so one exchange is under way at a time. Each exchange is
// bounded by the transport's deadline (5 s), after which it fails with
// OpenRpcError::Timeout like any other failure. Log forwards waiting for the mutex
// are capped (1000); a forward beyond the cap is dropped and counted.
//
// Thread-safety: every operation may be called from any worker thread; the object
// never changes after connect. The client must outlive each awaited call.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openrpc/transport.h>
#include <proc_sdk/openrpc_client.h>

#include "async_mutex.h"

namespace kavo {

struct Config;

struct ProcClientOptions {
  std::chrono::milliseconds deadline = openrpc::OpenRpcTransport::kDefaultDeadline;  // per exchange
  std::size_t max_waiting_logs = 1000;  // forwards queued for the mutex before new ones are dropped
};

class ProcClient {
 public:
  using Options = ProcClientOptions;

  // Probes the socket of socket_path(config) once.
  static asio::awaitable<ProcClient> connect(const Config& config);
  // Probes socket_path once: linked when it answers, standalone otherwise.
  static asio::awaitable<ProcClient> connect_at(std::string socket_path, Options options = {});
  static ProcClient standalone() { return ProcClient(); }

  ProcClient() = default;  // standalone

  // KAVO_PROC_SOCKET when set and valid UTF-8 (used unchanged, even empty); otherwise
  // HOME (when set and valid UTF-8, even empty, else "/tmp") + "/kavo/var/sockets/kavo_proc/rpc.sock".
  static std::string socket_path(const Config& config);

  bool is_linked() const { return linked_ != nullptr; }

  // "job.list" with a filter holding only the tag (no filter without a tag): the jobs
  // as JSON objects in the reply's order; empty on any failure.
  asio::awaitable<std::vector<nlohmann::json>> list_jobs(std::optional<std::string> tag) const;
  // "job.status": the job as a JSON object; none on any failure.
  asio::awaitable<std::optional<nlohmann::json>> job_status(std::int64_t id) const;
  // "job.cancel": the reply's ok; false on any failure.
  asio::awaitable<bool> cancel_job(std::int64_t id) const;
  // "logs.insert" with context "core"; the outcome is dropped.
  asio::awaitable<void> log(std::string src, std::string content, std::vector<std::string> tags) const;

  // Log forwards dropped because too many were waiting for the mutex.
  std::uint64_t dropped_logs() const;

 private:
  struct Linked;
  explicit ProcClient(std::shared_ptr<Linked> linked) : linked_(std::move(linked)) {}

  std::shared_ptr<Linked> linked_;
};

}  // namespace kavo
