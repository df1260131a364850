#pragma once
// The method dispatcher: the 40 method names, what each reads from params, and the
// operation that answers it. The names are matched exactly (byte for byte, no trimming).
//
// A method whose operation is not built yet has a null handler and is answered like an
// unknown name, -32601 "Method not found: {name}"; plugging an operation in is one line in
// the table of dispatcher.cpp.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <nlohmann/json.hpp>

#include "api/params.h"
#include "rpc.h"

namespace kavo {
class AppState;
}

namespace kavo::server {

using HandlerResult = std::expected<nlohmann::json, rpc::RpcError>;
using StateHandle = std::shared_ptr<AppState>;

// The operation forms, by what the dispatcher hands over besides the state handle.
using StateOnlyHandler = boost::asio::awaitable<HandlerResult> (*)(const StateHandle&);
// The normalised positional params (params::normalize_params with the method's names).
using PositionalHandler = boost::asio::awaitable<HandlerResult> (*)(const StateHandle&, std::vector<nlohmann::json>);
// The params value whole (kvs.*, and the corpus methods that ignore their params).
using RawHandler = boost::asio::awaitable<HandlerResult> (*)(const StateHandle&, nlohmann::json);
using LogsGetHandler = boost::asio::awaitable<HandlerResult> (*)(const StateHandle&, params::GetLogsRequest);
using LogsStreamHandler = boost::asio::awaitable<HandlerResult> (*)(const StateHandle&, std::optional<std::uint64_t>);

using Handler = std::variant<StateOnlyHandler, PositionalHandler, RawHandler, LogsGetHandler, LogsStreamHandler>;

struct Method {
  std::string_view name;
  std::span<const std::string_view> param_names;  // non-empty exactly for positional methods
  Handler handler;                                // a null pointer: not built yet
};

class MethodTable {
 public:
  explicit MethodTable(std::vector<Method> methods) : methods_(std::move(methods)) {}

  // The methods this service serves, in the order of the method table.
  static const MethodTable& builtin();

  const Method* find(std::string_view name) const;
  std::span<const Method> methods() const { return methods_; }

 private:
  std::vector<Method> methods_;
};

// Runs the request's method and builds the reply; never fails on its own account.
// Request headers play no part in dispatch.
boost::asio::awaitable<rpc::JsonRpcResponse> dispatch(const MethodTable& table, StateHandle state,
                                                      const boost::beast::http::fields& headers,
                                                      rpc::JsonRpcRequest request);

}  // namespace kavo::server
