/*
 * Records data operations in a bounded in-memory ring and forwards each recorded entry to the
 * process manager. A constant table indexed by the operation code gives each kind its JSON name
 * and category, and proc_source builds the forwarding source from them. An opening takes its id
 * from the shared counter and is pushed under the ring's exclusive lock. A closing searches the
 * ring newest-first for that id to recover the operation, then pushes its own entry. push_locked
 * evicts the oldest entry when the ring is full, and forwarding runs after the lock is released.
 */
#include "logging/operation_log.h"

#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proc_client.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kavo::logging {
namespace {

struct Kind {
  std::string_view name;
  std::string_view category;
};

// Indexed by the operation's code.
constexpr std::array<Kind, 17> kKinds{{
    {"embed", "embed"},
    {"search", "search"},
    {"rerank", "rerank"},
    {"load_corpus", "corpus"},
    {"add_docs", "index"},
    {"delete_docs", "index"},
    {"clear_namespace", "index"},
    {"create_namespace", "namespace"},
    {"delete_namespace", "namespace"},
    {"delete_all_namespaces", "namespace"},
    {"kvs_get", "kvs"},
    {"kvs_set", "kvs"},
    {"kvs_delete", "kvs"},
    {"vectors_add", "vectors"},
    {"vectors_get", "vectors"},
    {"vectors_search", "vectors"},
    {"vectors_delete", "vectors"},
}};

// std::array::at throws std::out_of_range for a code outside 0..16 rather than reading past the
// table.
const Kind& kind(OperationType operation) { return kKinds.at(static_cast<std::size_t>(operation)); }

}  // namespace

std::string_view json_name(OperationType operation) { return kind(operation).name; }

std::string_view category(OperationType operation) { return kind(operation).category; }

std::string proc_source(OperationType operation, std::string_view namespace_) {
  switch (operation) {
    case OperationType::CreateNamespace: return "kavo_embedder.namespace.create";
    case OperationType::DeleteNamespace: return "kavo_embedder.namespace.delete";
    case OperationType::DeleteAllNamespaces: return "kavo_embedder.namespace.delete_all";
    case OperationType::LoadCorpus: return "kavo_embedder.corpus.load." + std::string(namespace_);
    default: break;
  }
  // Every other kind: Search in "docs" gives "kavo_embedder.search.docs", and AddDocs gives
  // "kavo_embedder.index.docs".
  std::string source = "kavo_embedder.";
  source += category(operation);
  source += '.';
  source += namespace_;
  return source;
}

std::string_view json_name(LogStatus status) {
  switch (status) {
    case LogStatus::Started: return "started";
    case LogStatus::InProgress: return "in_progress";
    case LogStatus::Completed: return "completed";
    case LogStatus::Failed: return "failed";
  }
  // Reached only for a value outside the four enumerators, such as one cast from a stray byte.
  return "failed";
}

// Copies the entry once and hands the copy to the moving overload.
nlohmann::json to_json(const LogEntry& entry) { return to_json(LogEntry(entry)); }

namespace {

// An entry's members with null values, in key order. Copying a map clones its tree without
// comparing keys or rebalancing, which is cheaper than inserting eight members one by one.
const nlohmann::json::object_t& entry_members() {
  // Built once on first use. Its sorted key order is what the positional fills in to_json rely on.
  static const nlohmann::json::object_t members{
      {"duration_ms", nullptr}, {"id", nullptr},        {"message", nullptr}, {"metadata", nullptr},
      {"namespace", nullptr},   {"operation", nullptr}, {"status", nullptr},  {"timestamp", nullptr},
  };
  return members;
}

}  // namespace

nlohmann::json to_json(LogEntry&& entry) {
  // Texts and metadata are moved in: a reply of 500 entries is built without a second copy
  // of any of them.
  nlohmann::json out(nlohmann::json::value_t::object);
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  members = entry_members();
  // The iterator walks the keys in ascending order: duration_ms, id, message, metadata, namespace,
  // operation, status, timestamp. The assignments must keep that order, or values land under the
  // wrong keys.
  auto at = members.begin();
  (at++)->second = entry.duration_ms;
  (at++)->second = entry.id;
  (at++)->second = std::move(entry.message);
  (at++)->second = std::move(entry.metadata);
  (at++)->second = std::move(entry.namespace_);
  (at++)->second = json_name(entry.operation);
  (at++)->second = json_name(entry.status);
  at->second = entry.timestamp;
  return out;
}

std::uint64_t timestamp_ms(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // duration_cast truncates toward zero, so 1.999 ms after the epoch gives 1. A time before the
  // epoch gives 0 rather than wrapping in the unsigned cast.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// Ring and counter are held by shared_ptr, so copies of the logger share one ring and one id
// sequence; ids start at 1.
OperationLogger::OperationLogger(std::shared_ptr<const ProcClient> proc_client, boost::asio::any_io_executor executor)
    : entries_(std::make_shared<LogRing>()),
      next_id_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      proc_client_(std::move(proc_client)),
      executor_(std::move(executor)) {}

std::uint64_t OperationLogger::log_operation_start(OperationType operation, std::string_view namespace_,
                                                   std::string_view message) {
  LogEntry entry{
      .id = 0,
      .timestamp = timestamp_ms(std::chrono::system_clock::now()),
      .operation = operation,
      .status = LogStatus::Started,
      .namespace_ = std::string(namespace_),
      .message = std::string(message),
      .duration_ms = 0,
      .metadata = nlohmann::json::object(),
  };
  std::uint64_t id = 0;
  {
    // The id is handed out under the lock that orders the ring, so openings stand in
    // the ring in id order: a poller asking for ids above the largest it has seen
    // cannot miss an opening pushed late with a lower id.
    std::unique_lock lock(entries_->lock);
    id = next_id_->fetch_add(1);
    entry.id = id;
    push_locked(std::move(entry));
  }
  forward(operation, namespace_, "[started] ", message);
  return id;
}

void OperationLogger::log_operation_complete(std::uint64_t id, std::string_view namespace_, std::string_view message,
                                             std::uint64_t duration_ms, nlohmann::json metadata) {
  close(id, LogStatus::Completed, namespace_, message, duration_ms, std::move(metadata));
}

void OperationLogger::log_operation_error(std::uint64_t id, std::string_view namespace_, std::string_view error,
                                          std::uint64_t duration_ms) {
  close(id, LogStatus::Failed, namespace_, error, duration_ms, nlohmann::json::object());
}

void OperationLogger::close(std::uint64_t id, LogStatus status, std::string_view namespace_, std::string_view message,
                            std::uint64_t duration_ms, nlohmann::json metadata) {
  // Taken before the lookup, so the timestamp marks the call, not the moment the closing is
  // pushed.
  const std::uint64_t timestamp = timestamp_ms(std::chrono::system_clock::now());
  std::optional<OperationType> operation;
  {
    std::unique_lock lock(entries_->lock);
    // A second close of the same id finds the earlier closing, which carries the same id and
    // operation, and still pushes another entry.
    for (auto it = entries_->entries.rbegin(); it != entries_->entries.rend(); ++it) {
      if (it->id == id) {
        operation = it->operation;
        break;
      }
    }
  }
  if (!operation) return;  // evicted, cleared, or never handed out
  // The lock was dropped after the lookup, so an eviction or clear in between does not stop this
  // push.
  add_entry(LogEntry{
      .id = id,
      .timestamp = timestamp,
      .operation = *operation,
      .status = status,
      .namespace_ = std::string(namespace_),
      .message = std::string(message),
      .duration_ms = duration_ms,
      .metadata = std::move(metadata),
  });
  forward(*operation, namespace_, status == LogStatus::Completed ? "[completed] " : "[error] ", message);
}

void OperationLogger::add_entry(LogEntry entry) {
  std::unique_lock lock(entries_->lock);
  push_locked(std::move(entry));
}

void OperationLogger::push_locked(LogEntry entry) {
  auto& ring = entries_->entries;
  // The !ring.empty() test keeps pop_front off an empty deque even if max_entries_ were zero.
  // Otherwise the ring never exceeds max_entries_: with 500 entries, the next push drops the
  // oldest.
  if (ring.size() >= max_entries_ && !ring.empty()) ring.pop_front();
  ring.push_back(std::move(entry));
}

void OperationLogger::forward(OperationType operation, std::string_view namespace_, std::string_view prefix,
                              std::string_view message) const {
  // Standalone, ProcClient::log returns at once: no task is worth starting.
  if (!proc_client_ || !proc_client_->is_linked()) return;
  std::string content(prefix);
  content += message;
  // namespace_ and message are views into the caller's memory, so everything the task needs is
  // copied into its captures before co_spawn returns.
  boost::asio::co_spawn(
      executor_,
      [client = proc_client_, source = proc_source(operation, namespace_), content = std::move(content),
       tags = std::vector<std::string>{"kavo_embedder", std::string(category(operation))}]() mutable
      -> boost::asio::awaitable<void> { co_await client->log(std::move(source), std::move(content), std::move(tags)); },
      boost::asio::detached);
}

}  // namespace kavo::logging
