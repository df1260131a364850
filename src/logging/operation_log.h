#pragma once
// The operation log: the last 500 data operations of the service, in memory, for
// logs.get, logs.stream and logs.clear, each entry also forwarded to the process
// manager.
//
// An operation leaves two entries: its opening (started) and its closing (completed
// or failed), both with the same id. Closing never changes the opening entry; it
// looks it up, newest first, to learn the operation, and pushes a new entry.
//
// Thread-safety: every operation may be called from any thread. The ring is behind a
// reader-writer lock: pushing, the id lookup of a closing and clearing take it
// exclusively; readers take it shared and copy out what they need. An opening takes
// its id inside the same exclusive hold as its push, so openings stand in the ring in
// id order (closings repeat an older id and break ascending order, as intended). Forwarding runs
// with no lock held, as one detached task per entry on the executor given at
// construction; nobody waits for it or learns how it ended.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace kavo {

class ProcClient;

namespace logging {

enum class OperationType : std::uint8_t {
  Embed = 0,
  Search = 1,
  Rerank = 2,
  LoadCorpus = 3,
  AddDocs = 4,
  DeleteDocs = 5,
  ClearNamespace = 6,
  CreateNamespace = 7,
  DeleteNamespace = 8,
  DeleteAllNamespaces = 9,
  KvsGet = 10,
  KvsSet = 11,
  KvsDelete = 12,
  VectorsAdd = 13,
  VectorsGet = 14,
  VectorsSearch = 15,
  VectorsDelete = 16,
};

// "embed", "load_corpus", "delete_all_namespaces", ...
std::string_view json_name(OperationType operation);
// The second tag of a forwarded record: "embed", "corpus", "index", "namespace", ...
std::string_view category(OperationType operation);
// The process-manager log source: "kavo_embedder." + category + "." + namespace,
// "kavo_embedder.corpus.load." + namespace for corpus loads, and a fixed source for
// the three namespace kinds, which ignore the namespace.
std::string proc_source(OperationType operation, std::string_view namespace_);

enum class LogStatus : std::uint8_t {
  Started = 0,
  InProgress = 1,
  Completed = 2,
  Failed = 3,
};

// "started", "in_progress", "completed", "failed".
std::string_view json_name(LogStatus status);

struct LogEntry {
  std::uint64_t id = 0;         // shared by an opening and its closing
  std::uint64_t timestamp = 0;  // wall-clock ms since the Unix epoch; 0 before it
  OperationType operation = OperationType::Embed;
  LogStatus status = LogStatus::Started;
  std::string namespace_{};
  std::string message{};  // for a failed entry, the error text
  std::uint64_t duration_ms = 0;
  nlohmann::json metadata = nlohmann::json::object();

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// The entry as a JSON object of exactly its eight fields, keys ascending.
nlohmann::json to_json(const LogEntry& entry);
// The same, taking the entry's texts and metadata over.
nlohmann::json to_json(LogEntry&& entry);

// Milliseconds since the Unix epoch (truncated); 0 for a time before it.
std::uint64_t timestamp_ms(std::chrono::system_clock::time_point now);

// The ring: oldest entry at the front, newest at the back.
struct LogRing {
  mutable std::shared_mutex lock;
  std::deque<LogEntry> entries;
};

class OperationLogger {
 public:
  static constexpr std::size_t kMaxEntries = 500;

  // proc_client: the state's process-manager client, shared; executor: where the
  // forwarding tasks run (the service's worker threads).
  OperationLogger(std::shared_ptr<const ProcClient> proc_client, boost::asio::any_io_executor executor);

  // Records and forwards an opening entry; returns its id for the closing call.
  std::uint64_t log_operation_start(OperationType operation, std::string_view namespace_, std::string_view message);
  // Records and forwards a completed entry for an id still in the ring; otherwise
  // does nothing (the metadata is dropped).
  void log_operation_complete(std::uint64_t id, std::string_view namespace_, std::string_view message,
                              std::uint64_t duration_ms, nlohmann::json metadata);
  // Records and forwards a failed entry for an id still in the ring; otherwise does nothing.
  void log_operation_error(std::uint64_t id, std::string_view namespace_, std::string_view error,
                           std::uint64_t duration_ms);

  // For the readers and logs.clear, which take its lock themselves. Clearing leaves
  // the id counter alone.
  const std::shared_ptr<LogRing>& entries() const { return entries_; }
  std::size_t max_entries() const { return max_entries_; }
  // The id the next opening will get.
  std::uint64_t next_id() const { return next_id_->load(); }

 private:
  void add_entry(LogEntry entry);
  // Drops the oldest entry when the ring is full, then appends; the caller holds the
  // ring's lock exclusively.
  void push_locked(LogEntry entry);
  void close(std::uint64_t id, LogStatus status, std::string_view namespace_, std::string_view message,
             std::uint64_t duration_ms, nlohmann::json metadata);
  void forward(OperationType operation, std::string_view namespace_, std::string_view prefix,
               std::string_view message) const;

  std::shared_ptr<LogRing> entries_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_;
  std::size_t max_entries_ = kMaxEntries;
  std::shared_ptr<const ProcClient> proc_client_;
  boost::asio::any_io_executor executor_;
};

}  // namespace logging
}  // namespace kavo
