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
struct RpcError {
    std::int32_t code = 0;
    std::string message;

    // -32601 "Method not found: " followed by the name exactly as the request gave it.
    static RpcError method_not_found(std::string_view method);
};

struct JsonRpcRequest {
    std::string jsonrpc;     // required, never examined
    nlohmann::json id;       // required, null allowed; handed back unchanged
    std::string method;      // required
    nlohmann::json params;   // absent reads as null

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
