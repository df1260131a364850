#pragma once
// One MCP reply, written compact in the fixed member order "jsonrpc", "id", "result", "error"
// (inside "error": "code", then "message"); an absent member is left out. Exactly one of
// result, tool_output and failure is set.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc.h"

namespace kavo::mcp {

struct McpResponse {
  std::optional<nlohmann::json> id;  // the request's id as received; none: left out
  std::optional<nlohmann::json> result;
  // A tool's successful result, written as the result {"content":[{"text":T,"type":"text"}]}
  // where T is its indented text, escaped in the same pass that indents it.
  std::optional<nlohmann::json> tool_output;
  std::optional<rpc::RpcError> failure;  // written as "error"

  static McpResponse success(std::optional<nlohmann::json> id, nlohmann::json result);
  static McpResponse tool_success(std::optional<nlohmann::json> id, nlohmann::json output);
  static McpResponse error(std::optional<nlohmann::json> id, std::int32_t code, std::string message);

  void write(std::string& out) const;
  std::string to_json() const;
};

}  // namespace kavo::mcp
