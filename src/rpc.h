#pragma once
// The server side of the JSON-RPC 2.0 envelope: the request read from a POST body, the handlers'
// error, and the reply with its fixed member order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "kjson/codec.h"
#include "kjson/error.h"

namespace kavo::rpc {

// The error a method handler returns; written as {"code":..,"message":..} in that order.
// Handlers build it with the named constructors below, one per code the service answers,
// so that no handler writes a bare number.
struct RpcError {
  std::int32_t code = 0;
  std::string message;

  static constexpr std::int32_t kInvalidParams = -32602;
  static constexpr std::int32_t kMethodNotFound = -32601;
  static constexpr std::int32_t kSerialization = -32603;
  static constexpr std::int32_t kOperationFailed = -32000;
  static constexpr std::int32_t kUnavailable = -32001;
  static constexpr std::int32_t kNamespaceDeleteFailed = -32003;
  static constexpr std::int32_t kNamespaceNotFound = -32004;
  static constexpr std::int32_t kNamespaceCreateFailed = -32005;

  // -32602: a parameter that does not read as its type, or params of the wrong shape.
  static RpcError invalid_params(std::string message);
  // -32601 "Method not found: " followed by the name exactly as the request gave it.
  static RpcError method_not_found(std::string_view method);
  // -32603: a result that could not be serialised.
  static RpcError serialization(std::string message);
  // -32000: an index, storage, task or embedder-daemon failure.
  static RpcError operation_failed(std::string message);
  // -32001: a component that is not available, or a key-value store failure.
  static RpcError unavailable(std::string message);
  // -32003: a namespace delete that failed.
  static RpcError namespace_delete_failed(std::string message);
  // -32004: the whole message, since its wording differs between methods.
  static RpcError namespace_not_found(std::string message);
  // -32005: a namespace create that failed.
  static RpcError namespace_create_failed(std::string message);
};

struct JsonRpcRequest {
  std::string jsonrpc;    // required, never examined
  nlohmann::json id;      // required, null allowed; handed back unchanged
  std::string method;     // required
  nlohmann::json params;  // absent reads as null

  // Reads a POST body: object form (members in any order, others skipped) or positional form
  // [jsonrpc, id, method, params?]. Faults carry the path to the member or element and the
  // position; is_shape() faults are answered 422, the others 400. Text after the top-level
  // object or array is ignored.
  static std::expected<JsonRpcRequest, kjson::Error> from_body(std::string_view body);
};

const kjson::Record<JsonRpcRequest>& kjson_record(std::type_identity<JsonRpcRequest>);

struct JsonRpcResponse {
  nlohmann::json id;
  std::optional<nlohmann::json> result;  // present on success, also when null
  std::optional<RpcError> error;         // present on failure

  static JsonRpcResponse success(nlohmann::json id, nlohmann::json result);
  static JsonRpcResponse failure(nlohmann::json id, RpcError error);

  // Compact JSON: "jsonrpc":"2.0", "id", then "result" or "error" ("code" then "message").
  // An absent member is left out, never written as null.
  void write(std::string& out) const;
  std::string to_json() const;
};

}  // namespace kavo::rpc
