#pragma once
// The one server state of the process, built once at start-up and shared by reference
// count between the routes, the connection tasks and background tasks.
//
// After it is shared no member is replaced; what changes later changes behind the
// member's own lock (the job table here; the namespace map and the operation log
// inside their owners once those exist).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "logging/operation_log.h"
#include "proc_client.h"

namespace kavo {

class EmbedderdClient;

// Progress of one in-process background job, kept in the job table under its job key
// ("corpus.download", or "corpus.load." followed by the namespace name).
struct JobProgress {
  std::optional<std::int64_t> job_id;  // the process manager's job id when registered there
  std::string status;                  // "running", "completed", "failed" or "cancelled"
  std::string message;
  float progress_pct = 0.0f;  // 0 to 100
};

// The job table: records are added and updated, never removed.
struct JobTable {
  mutable std::shared_mutex lock;
  std::map<std::string, JobProgress> jobs;
};

// What AppState::info reports.
struct StateInfo {
  std::string models_loaded;  // "remote(embedderd)" when the daemon client is attached
  bool reranker_available = false;
  std::uint64_t total_doc_count = 0;
  std::uint64_t namespace_count = 0;
  std::uint64_t corpus_count = 0;
};

class AppState {
 public:
  // quality: the start-up quality level (1); corpus_path: the data directory + "/corpus.pelm";
  // proc_client: the process-manager client (standalone when none answered), shared with the
  // operation log; executor: where the operation log runs its forwarding tasks.
  AppState(std::uint8_t quality, std::string corpus_path, ProcClient proc_client, boost::asio::any_io_executor executor);

  // Attaches the embedder-daemon client; start-up calls it once, before sharing the state.
  static AppState with_embedderd_client(AppState state, std::shared_ptr<const EmbedderdClient> client);

  StateInfo info() const;

  const std::string& corpus_path() const { return corpus_path_; }
  std::uint8_t quality() const { return quality_; }
  const std::shared_ptr<JobTable>& jobs() const { return jobs_; }
  const std::shared_ptr<logging::OperationLogger>& logger() const { return logger_; }
  const std::shared_ptr<const ProcClient>& proc_client() const { return proc_client_; }
  const std::shared_ptr<const EmbedderdClient>& embedderd_client() const { return embedderd_client_; }

 private:
  std::shared_ptr<logging::OperationLogger> logger_;
  std::string corpus_path_;
  std::shared_ptr<const ProcClient> proc_client_;
  std::shared_ptr<JobTable> jobs_;
  std::shared_ptr<const EmbedderdClient> embedderd_client_;
  std::uint8_t quality_;
};

}  // namespace kavo
