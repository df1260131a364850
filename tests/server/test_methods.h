#pragma once
// A method table with stand-in operations, so that the envelope and the dispatcher can be
// tested before the real handlers exist.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/handler.h"
#include "api/params.h"

namespace kavo::testing {

using api::Result;
using api::StateHandle;

inline boost::asio::awaitable<Result> fake_health(const StateHandle&, nlohmann::json) {
  co_return nlohmann::json{{"status", "ok"}};
}
// Answers with the normalised positional list.
inline boost::asio::awaitable<Result> fake_echo(const StateHandle&, std::vector<nlohmann::json> params) {
  co_return nlohmann::json(std::move(params));
}
inline boost::asio::awaitable<Result> fake_raw(const StateHandle&, nlohmann::json params) {
  co_return nlohmann::json{{"params", std::move(params)}};
}
// Raw handlers that read their params with the logs.get and logs.stream readers.
inline boost::asio::awaitable<Result> fake_logs_get(const StateHandle&, nlohmann::json params) {
  params::GetLogsRequest request = params::read_logs_get_request(params);
  nlohmann::json out = nlohmann::json::object();
  if (request.limit) out["limit"] = *request.limit;
  if (request.operation) out["operation"] = *request.operation;
  if (request.namespace_name) out["namespace"] = *request.namespace_name;
  if (request.status) out["status"] = *request.status;
  co_return out;
}
inline boost::asio::awaitable<Result> fake_logs_stream(const StateHandle&, nlohmann::json params) {
  std::optional<std::uint64_t> since = params::read_since_id(params);
  co_return nlohmann::json{{"since_id", since ? nlohmann::json(*since) : nlohmann::json()}};
}
inline boost::asio::awaitable<Result> fake_fail(const StateHandle&, nlohmann::json) {
  co_return std::unexpected(rpc::RpcError::namespace_not_found("Namespace not found: nowhere"));
}

inline const api::MethodTable& test_methods() {
  static const api::MethodTable table({
      {"health", {}, &fake_health},
      {"echo", {"a", "b"}, &fake_echo},
      {"raw", {}, &fake_raw},
      {"logs.get", {}, &fake_logs_get},
      {"logs.stream", {}, &fake_logs_stream},
      {"fail", {}, &fake_fail},
      {"unbuilt", {"a", "b"}, api::kUnbuiltPositional},
  });
  return table;
}

}  // namespace kavo::testing
