// logs.get, logs.stream and logs.clear: reading and emptying the operation log's ring.
//
// The readers hold the ring's shared lock only while they select and copy entries; the
// JSON is built after it is released, so a slow reply never holds up a handler that
// logs. None of these methods writes an operation-log entry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/params.h"
#include "logging/operation_log.h"
#include "state.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kavo::api {
namespace {

using logging::LogEntry;
using logging::LogStatus;
using logging::OperationType;
using nlohmann::json;

constexpr std::uint64_t kDefaultLimit = 100;
constexpr std::uint8_t kOperationKinds = 17;
constexpr std::uint8_t kStatusKinds = 4;

std::optional<OperationType> operation_named(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  for (std::uint8_t code = 0; code < kOperationKinds; ++code) {
    const auto operation = static_cast<OperationType>(code);
    if (logging::json_name(operation) == *name) return operation;
  }
  return std::nullopt;
}

std::optional<LogStatus> status_named(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  for (std::uint8_t code = 0; code < kStatusKinds; ++code) {
    const auto status = static_cast<LogStatus>(code);
    if (logging::json_name(status) == *name) return status;
  }
  return std::nullopt;
}

struct Filter {
  std::optional<OperationType> operation;
  std::optional<std::string> namespace_name;
  std::optional<LogStatus> status;

  bool selects(const LogEntry& entry) const {
    return (!operation || entry.operation == *operation) && (!status || entry.status == *status) &&
           (!namespace_name || entry.namespace_ == *namespace_name);
  }
};

// Newest first, at most `limit`, stopping as soon as enough are found.
std::vector<LogEntry> select_newest(const logging::LogRing& ring, const Filter& filter, std::uint64_t limit) {
  std::vector<LogEntry> selected;
  std::shared_lock lock(ring.lock);
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit, ring.entries.size()));
  selected.reserve(wanted);
  for (auto it = ring.entries.rbegin(); it != ring.entries.rend() && selected.size() < wanted; ++it) {
    if (filter.selects(*it)) selected.push_back(*it);
  }
  return selected;
}

std::size_t ring_length(const logging::LogRing& ring) {
  std::shared_lock lock(ring.lock);
  return ring.entries.size();
}

// Oldest first, every entry whose id is above `since`.
std::vector<LogEntry> select_since(const logging::LogRing& ring, std::uint64_t since) {
  std::vector<LogEntry> selected;
  std::shared_lock lock(ring.lock);
  for (const auto& entry : ring.entries) {
    if (entry.id > since) selected.push_back(entry);
  }
  return selected;
}

json entries_json(std::vector<LogEntry> entries) {
  json logs(json::value_t::array);
  auto& items = logs.get_ref<json::array_t&>();
  items.reserve(entries.size());
  for (auto& entry : entries) items.push_back(logging::to_json(std::move(entry)));
  return logs;
}

}  // namespace

boost::asio::awaitable<Result> handle_logs_get(const StateHandle& state, nlohmann::json params) {
  auto request = params::read_logs_get_request(params);
  const Filter filter{
      .operation = operation_named(request.operation),
      .namespace_name = std::move(request.namespace_name),
      .status = status_named(request.status),
  };
  const logging::LogRing& ring = *state->logger()->entries();
  auto selected = select_newest(ring, filter, request.limit.value_or(kDefaultLimit));
  const std::size_t total = ring_length(ring);
  try {
    const std::size_t count = selected.size();
    json result(json::value_t::object);
    result["count"] = count;
    result["logs"] = entries_json(std::move(selected));
    result["total"] = total;
    co_return result;
  } catch (const json::exception&) {
    co_return std::unexpected(rpc::RpcError::serialization("Failed to serialize logs"));
  }
}

boost::asio::awaitable<Result> handle_logs_stream_get(const StateHandle& state, nlohmann::json params) {
  auto selected = select_since(*state->logger()->entries(), params::read_since_id(params).value_or(0));
  json result(json::value_t::object);
  result["count"] = selected.size();
  result["logs"] = entries_json(std::move(selected));
  co_return result;
}

boost::asio::awaitable<Result> handle_logs_clear(const StateHandle& state, nlohmann::json) {
  logging::LogRing& ring = *state->logger()->entries();
  {
    std::unique_lock lock(ring.lock);
    ring.entries.clear();
  }
  co_return json{{"message", "All logs cleared"}, {"success", true}};
}

}  // namespace kavo::api
