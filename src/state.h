#pragma once
// The one server state of the process, built once at start-up and shared by reference
// count between the routes, the connection tasks and background tasks.
//
// After it is shared no member is replaced; what changes later changes behind the
// member's own lock (the job table here; the namespace map and the operation log
// inside their owners).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "embedderd_client.h"
#include "logging/operation_log.h"
#include "namespace.h"
#include "proc_client.h"
#include "rpc.h"
#include "storage/corpus_slot.h"
#include "storage/embedding_cache.h"
#include "types.h"

namespace kavo {

// Progress of one in-process background job, kept in the job table under its job key
// ("corpus.download", or "corpus.load." followed by the namespace name).
struct JobProgress {
  std::optional<std::int64_t> job_id;  // the process manager's job id when registered there
  std::string status;                  // "running", "completed", "failed" or "cancelled"
  std::string message;
  float progress_pct = 0.0f;  // 0 to 100
  // Which run under this key wrote the entry (a later run replaces it); in no reply. A load
  // task writes only while the entry is its own run's and still "running".
  std::uint64_t run = 0;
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

// The corpus figures of the stats report.
struct CorpusFigures {
  std::uint64_t count = 0;     // records; 0 when counting fails
  std::uint64_t db_bytes = 0;  // the database file's length; 0 when it cannot be read
};

class AppState {
 public:
  // quality: the start-up quality level (1); namespaces and embedding_cache: opened by
  // start-up; corpus_path: the data directory + "/corpus.pelm"; proc_client: the
  // process-manager client (standalone when none answered), shared with the operation log;
  // executor: where the operation log runs its forwarding tasks.
  AppState(std::uint8_t quality, std::shared_ptr<NamespaceManager> namespaces, std::string corpus_path,
           std::shared_ptr<storage::EmbeddingCache> embedding_cache, ProcClient proc_client,
           boost::asio::any_io_executor executor);

  // Attaches the embedder-daemon client; start-up calls it once, before sharing the state.
  static AppState with_embedderd_client(AppState state, std::shared_ptr<const EmbedderdClient> client);

  StateInfo info() const;
  // The models text of info(), from the attached daemon client alone: "remote(embedderd)"
  // or "". Takes no lock, so health can answer whatever else is busy.
  std::string_view models_loaded() const;

  // One vector per text, in order: cached ones from the embedding cache, every miss from one
  // daemon request (written back to the cache on the blocking pool). A daemon that answers
  // fewer vectors leaves empty ones at the last misses; surplus ones are dropped. Errors:
  // -32000 kStillLoading (bare) or "embedderd embed failed: {e}"; -32001 "Embedder not
  // available for {model}" without a daemon client. Holds no namespace lock.
  boost::asio::awaitable<std::expected<Embeddings, rpc::RpcError>> embed_cached(std::vector<std::string> texts,
                                                                                std::uint8_t quality) const;

  // The daemon's rerank hits exactly as it answered them (order, count, metadata). An empty
  // list sends nothing. Errors: -32001 "Reranker not available" without a daemon client;
  // -32000 "embedderd rerank failed: {e}".
  boost::asio::awaitable<std::expected<std::vector<Hit>, rpc::RpcError>> rerank_via(
      std::string query, std::vector<RerankDoc> docs, std::optional<std::uint32_t> top_k = std::nullopt) const;

  // (id, stored text) for each id of the namespace's store that has one, in the order given
  // (an id given twice comes twice). An unknown or memory-only namespace gives an empty list;
  // a failed read leaves that id out. Reads only (one read transaction per id), under the
  // map's read lock.
  std::vector<std::pair<std::string, std::string>> get_doc_texts(std::string_view namespace_name,
                                                                 std::span<const std::string> ids) const;

  const std::shared_ptr<NamespaceManager>& namespaces() const { return namespaces_; }
  const std::shared_ptr<storage::EmbeddingCache>& embedding_cache() const { return embedding_cache_; }

  const std::string& corpus_path() const { return corpus_path_; }
  std::uint8_t quality() const { return quality_; }
  const std::shared_ptr<JobTable>& jobs() const { return jobs_; }

  // The corpus slot, shared with the import task.
  const std::shared_ptr<storage::CorpusSlot>& corpus_storage() const { return corpus_storage_; }
  // The slot's held lock, with a store opened into it when it was empty. Blocks while an
  // import holds the slot: call it on the blocking pool. Error: -32000 "Failed to open corpus
  // storage: {e}" with the open's outermost message.
  std::expected<storage::CorpusSlot::Guard, rpc::RpcError> corpus() const;
  // The open store's record count, read without the slot's lock (an import in progress shows
  // what it has committed); none when no store is open or the count fails. Never opens one.
  std::optional<std::uint64_t> corpus_count() const;
  // The open store's count and file size under one hold of the slot; both 0 when the slot
  // is empty. Never opens a store. Blocks while an import holds the slot: call it on the
  // blocking pool.
  CorpusFigures corpus_figures() const;
  const std::shared_ptr<logging::OperationLogger>& logger() const { return logger_; }
  const std::shared_ptr<const ProcClient>& proc_client() const { return proc_client_; }
  const std::shared_ptr<const EmbedderdClient>& embedderd_client() const { return embedderd_client_; }

 private:
  // The stores close when the last holder of the state (or of the store itself) lets go.
  std::shared_ptr<NamespaceManager> namespaces_;
  std::shared_ptr<logging::OperationLogger> logger_;
  std::string corpus_path_;
  std::shared_ptr<storage::EmbeddingCache> embedding_cache_;
  std::shared_ptr<const ProcClient> proc_client_;
  std::shared_ptr<JobTable> jobs_;
  std::shared_ptr<storage::CorpusSlot> corpus_storage_;
  std::shared_ptr<const EmbedderdClient> embedderd_client_;
  std::uint8_t quality_;
};

}  // namespace kavo
