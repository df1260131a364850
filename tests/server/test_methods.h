#pragma once
// A method table with stand-in operations, so that the envelope and the dispatcher can be
// tested before the real handlers exist.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/dispatcher.h"

namespace kavo::testing {

using server::HandlerResult;
using server::StateHandle;

inline constexpr std::string_view kEchoNames[] = {"a", "b"};

inline boost::asio::awaitable<HandlerResult> fake_health(const StateHandle&) {
  co_return nlohmann::json{{"status", "ok"}};
}
// Answers with the normalised positional list.
inline boost::asio::awaitable<HandlerResult> fake_echo(const StateHandle&, std::vector<nlohmann::json> params) {
  co_return nlohmann::json(std::move(params));
}
inline boost::asio::awaitable<HandlerResult> fake_raw(const StateHandle&, nlohmann::json params) {
  co_return nlohmann::json{{"params", std::move(params)}};
}
inline boost::asio::awaitable<HandlerResult> fake_logs_get(const StateHandle&, params::GetLogsRequest request) {
  nlohmann::json out = nlohmann::json::object();
  if (request.limit) out["limit"] = *request.limit;
  if (request.operation) out["operation"] = *request.operation;
  if (request.namespace_name) out["namespace"] = *request.namespace_name;
  if (request.status) out["status"] = *request.status;
  co_return out;
}
inline boost::asio::awaitable<HandlerResult> fake_logs_stream(const StateHandle&, std::optional<std::uint64_t> since) {
  co_return nlohmann::json{{"since_id", since ? nlohmann::json(*since) : nlohmann::json()}};
}
inline boost::asio::awaitable<HandlerResult> fake_fail(const StateHandle&) {
  co_return std::unexpected(rpc::RpcError{-32004, "Namespace not found: nowhere"});
}

inline const server::MethodTable& test_methods() {
  static const server::MethodTable table({
      {"health", {}, &fake_health},
      {"echo", kEchoNames, &fake_echo},
      {"raw", {}, &fake_raw},
      {"logs.get", {}, &fake_logs_get},
      {"logs.stream", {}, &fake_logs_stream},
      {"fail", {}, &fake_fail},
      {"unbuilt", kEchoNames, server::PositionalHandler{nullptr}},
  });
  return table;
}

}  // namespace kavo::testing
