#include "mcp/response.h"

#include "kjson/writer.h"

namespace kavo::mcp {

McpResponse McpResponse::success(std::optional<nlohmann::json> id, nlohmann::json result) {
  return McpResponse{std::move(id), std::move(result), std::nullopt};
}

McpResponse McpResponse::error(std::optional<nlohmann::json> id, std::int32_t code, std::string message) {
  return McpResponse{std::move(id), std::nullopt, rpc::RpcError{code, std::move(message)}};
}

void McpResponse::write(std::string& out) const {
  kjson::ObjectWriter w(out);
  w.string("jsonrpc", "2.0");
  if (id) w.value("id", *id);
  if (result) w.value("result", *result);
  if (failure) {
    kjson::ObjectWriter e(w.key("error"));
    e.integer("code", failure->code);
    e.string("message", failure->message);
  }
}

std::string McpResponse::to_json() const {
  std::string out;
  out.reserve(128);
  write(out);
  return out;
}

}  // namespace kavo::mcp
