#pragma once
// logs.get, logs.stream and logs.clear: reading and emptying the operation log's ring.
//
// The readers hold the ring's shared lock only while they select and copy entries; the
// JSON is built after it is released, so a slow reply never holds up a handler that
// logs. None of these methods writes an operation-log entry.
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.h"

namespace kavo {
class AppState;
}

namespace kavo::api {

using LogsResult = std::expected<nlohmann::json, rpc::RpcError>;

// Reads "limit" (default 100), "operation", "namespace" and "status" from a params
// object (anything else leaves them unset). An operation or status filter counts only
// when it equals one of the known names exactly; a namespace filter, "" included,
// matches by exact bytes. {"count", "logs": newest first, "total": the ring's length}.
boost::asio::awaitable<LogsResult> handle_logs_get(const std::shared_ptr<AppState>& state, nlohmann::json params);

// Reads "since_id" (default 0) from a params object. {"count", "logs": every entry
// with a larger id, oldest first}. Never fails.
boost::asio::awaitable<LogsResult> handle_logs_stream_get(const std::shared_ptr<AppState>& state,
                                                          nlohmann::json params);

// Empties the ring; the id counter goes on where it was. Any params are accepted.
// {"message": "All logs cleared", "success": true}. Never fails.
boost::asio::awaitable<LogsResult> handle_logs_clear(const std::shared_ptr<AppState>& state, nlohmann::json params);

}  // namespace kavo::api
