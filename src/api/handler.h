#pragma once
// The contract between a method's handler and its callers: the JSON-RPC dispatcher and the
// MCP tool bridge make exactly the same call, so a handler cannot tell which one called it.
//
// A handler is an asynchronous function of the shared state and the request's params that
// yields a JSON value (the reply's result) or an rpc::RpcError (the reply's error, code and
// message unchanged). It has one of two forms:
//  - positional: it gets the params normalised onto its parameter names (an array as given,
//    an object read by name, null as an empty list; see params::normalize_params); a
//    params value that is neither is answered -32602 without calling it;
//  - raw: it gets the params value whole (null when the request had none) and reads it
//    itself, or ignores it, whatever it holds, when the method takes no parameters.
//
// The methods and their forms are listed once, in methods.cpp.
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc.h"

namespace kavo {
class AppState;
}

namespace kavo::api {

using Result = std::expected<nlohmann::json, rpc::RpcError>;
// The shared state; a handler that starts background work copies the handle into it.
using StateHandle = std::shared_ptr<AppState>;

using PositionalHandler = boost::asio::awaitable<Result> (*)(const StateHandle&, std::vector<nlohmann::json>);
using RawHandler = boost::asio::awaitable<Result> (*)(const StateHandle&, nlohmann::json);
using Handler = std::variant<PositionalHandler, RawHandler>;

// The null handlers of methods that are not built yet: the method keeps its form and is
// answered like an unknown name.
inline constexpr PositionalHandler kUnbuiltPositional = nullptr;
inline constexpr RawHandler kUnbuiltRaw = nullptr;

struct Method {
  std::string_view name;
  // The names a positional handler's params are normalised onto. A raw method has none,
  // except embed, which normalises its params itself after it has opened its log entry.
  std::vector<std::string_view> param_names;
  Handler handler;

  bool is_built() const;
};

class MethodTable {
 public:
  explicit MethodTable(std::vector<Method> methods) : methods_(std::move(methods)) {}

  // The 40 methods this service serves, defined in methods.cpp.
  static const MethodTable& builtin();

  // Exact match: byte for byte, case-sensitive, no trimming. Null when no method has the
  // name; an unbuilt method is found (check is_built()).
  const Method* find(std::string_view name) const;
  std::span<const Method> methods() const { return methods_; }

 private:
  std::vector<Method> methods_;
};

// Runs a built method's handler on the caller's task: normalises the params for a
// positional handler, hands them over whole to a raw one.
boost::asio::awaitable<Result> call(const Method& method, const StateHandle& state, nlohmann::json params);

}  // namespace kavo::api
