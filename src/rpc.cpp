/*
 * Pairs each RpcError code with its message through named constructors, describes JsonRpcRequest
 * to kjson as a record of four fields, and writes a JsonRpcResponse as a compact envelope in fixed
 * member order. to_json wraps write with a fresh string.
 */
#include "rpc.h"

#include "kjson/kjson.h"

namespace kavo::rpc {

RpcError RpcError::invalid_params(std::string message) { return RpcError{kInvalidParams, std::move(message)}; }

RpcError RpcError::method_not_found(std::string_view method) {
  return RpcError{kMethodNotFound, "Method not found: " + std::string(method)};
}

RpcError RpcError::serialization(std::string message) { return RpcError{kSerialization, std::move(message)}; }

RpcError RpcError::operation_failed(std::string message) { return RpcError{kOperationFailed, std::move(message)}; }

RpcError RpcError::unavailable(std::string message) { return RpcError{kUnavailable, std::move(message)}; }

RpcError RpcError::namespace_delete_failed(std::string message) {
  return RpcError{kNamespaceDeleteFailed, std::move(message)};
}

RpcError RpcError::namespace_not_found(std::string message) { return RpcError{kNamespaceNotFound, std::move(message)}; }

RpcError RpcError::namespace_create_failed(std::string message) {
  return RpcError{kNamespaceCreateFailed, std::move(message)};
}

const kjson::Record<JsonRpcRequest>& kjson_record(std::type_identity<JsonRpcRequest>) {
  // Built once, on the first call, as a function-local static. Only params is kjson::defaulted;
  // jsonrpc, id and method must be present.
  static const kjson::Record<JsonRpcRequest> record{
      "JsonRpcRequest",
      {
          kjson::field<&JsonRpcRequest::jsonrpc>("jsonrpc"),
          kjson::field<&JsonRpcRequest::id>("id"),
          kjson::field<&JsonRpcRequest::method>("method"),
          kjson::field<&JsonRpcRequest::params>("params", kjson::defaulted),
      }};
  return record;
}

std::expected<JsonRpcRequest, kjson::Error> JsonRpcRequest::from_body(std::string_view body) {
  // Trailing::ignore drops text after the top-level value, and track_path lets faults carry the
  // path to the offending member.
  return kjson::from_text<JsonRpcRequest>(body,
                                          kjson::ParseOptions{.trailing = kjson::Trailing::ignore, .track_path = true});
}

// Only one of result or error is set. A null result still engages the optional, so "result":null
// is written.
JsonRpcResponse JsonRpcResponse::success(nlohmann::json id, nlohmann::json result) {
  return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse JsonRpcResponse::failure(nlohmann::json id, RpcError error) {
  return JsonRpcResponse{std::move(id), std::nullopt, std::move(error)};
}

void JsonRpcResponse::write(std::string& out) const {
  kjson::ObjectWriter w(out);
  w.string("jsonrpc", "2.0");
  w.value("id", id);
  // Engaged even when the result is JSON null, which is how a null success result still appears in
  // the reply.
  if (result) w.value("result", *result);
  if (error) {
    kjson::ObjectWriter e(w.key("error"));
    e.integer("code", error->code);
    e.string("message", error->message);
  }
}

std::string JsonRpcResponse::to_json() const {
  std::string out;
  // Presizes the string so that short replies need no early regrowth.
  out.reserve(128);
  write(out);
  return out;
}

}  // namespace kavo::rpc
