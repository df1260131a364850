/*
 * Three factories each fill exactly one of result, tool_output and failure. write then emits the
 * reply straight into a string, and to_json wraps that call.
 */
#include "mcp/response.h"

#include "kjson/pretty.h"
#include "kjson/writer.h"

namespace kavo::mcp {

McpResponse McpResponse::success(std::optional<nlohmann::json> id, nlohmann::json result) {
  return McpResponse{std::move(id), std::move(result), std::nullopt, std::nullopt};
}

McpResponse McpResponse::tool_success(std::optional<nlohmann::json> id, nlohmann::json output) {
  return McpResponse{std::move(id), std::nullopt, std::move(output), std::nullopt};
}

McpResponse McpResponse::error(std::optional<nlohmann::json> id, std::int32_t code, std::string message) {
  return McpResponse{std::move(id), std::nullopt, std::nullopt, rpc::RpcError{code, std::move(message)}};
}

void McpResponse::write(std::string& out) const {
  kjson::ObjectWriter w(out);
  w.string("jsonrpc", "2.0");
  if (id) w.value("id", *id);
  if (result) w.value("result", *result);
  // The tool's value is written as one pretty-printed string inside a fixed content wrapper, and
  // the wrapper is never built as a JSON value.
  if (tool_output) {
    // The members in the order a JSON value of this result would write them.
    std::string& text = w.key("result");
    text += R"({"content":[{"text":)";
    kjson::write_pretty_as_string(text, *tool_output);
    text += R"(,"type":"text"}]})";
  }
  if (failure) {
    kjson::ObjectWriter e(w.key("error"));
    e.integer("code", failure->code);
    e.string("message", failure->message);
  }
}

std::string McpResponse::to_json() const {
  std::string out;
  // Room for a short reply up front; a longer one grows the string.
  out.reserve(128);
  write(out);
  return out;
}

}  // namespace kavo::mcp
