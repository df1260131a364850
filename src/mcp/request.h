#pragma once
// One MCP message as POST /mcp carries it: a JSON-RPC 2.0 object whose id may be absent.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "kjson/codec.h"
#include "kjson/error.h"

namespace kavo::mcp {

struct McpRequest {
  std::string jsonrpc;               // required, never compared
  std::string method;                // required, matched byte for byte
  nlohmann::json params;             // absent reads as null
  std::optional<nlohmann::json> id;  // absent or null: the message has no id

  // Reads a POST body in object form only: members in any order, others skipped, a member
  // given twice or a required one missing is a shape fault; an array (a batch included), a
  // string or a number is "invalid type: ..., expected struct McpRequest". Faults carry the
  // path and the position; is_shape() faults are answered 422, the others 400. Text after the
  // object is not examined.
  static std::expected<McpRequest, kjson::Error> from_body(std::string_view body);
};

const kjson::Record<McpRequest>& kjson_record(std::type_identity<McpRequest>);

}  // namespace kavo::mcp
