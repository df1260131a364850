/*
 * Answers one MCP message by its method string. For "tools/call" it reads the tool name and
 * arguments from params, turns the arguments into handler params with mcp_args_to_rpc_params, then
 * awaits dispatch_tool with the same method table. A handler's success becomes a tool_success
 * reply. A handler's failure, an unknown tool included, still comes back as a successful reply
 * whose result holds the message as text content, with "isError" true. Only a missing name and an
 * unknown protocol method produce JSON-RPC error replies.
 */
#include "mcp/endpoint.h"

#include <string>

#include "mcp/bridge.h"
#include "mcp/tools.h"

namespace kavo::mcp {

namespace {

using nlohmann::json;

// Standard JSON-RPC codes for method not found and invalid params.
constexpr std::int32_t kMethodNotFound = -32601;
constexpr std::int32_t kInvalidParams = -32602;

json initialize_result() {
  return json{{"protocolVersion", "2024-11-05"},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", "kavo-embedder"}, {"version", "0.5.0"}}}};
}

json tools_list_result() {
  json tools = json::array();
  // The tools appear in the catalogue's own order, rebuilt on every "tools/list".
  for (const auto& tool : build_tool_list()) tools.push_back(tool.to_json());
  return json{{"tools", std::move(tools)}};
}

// Built member by member: a braced list would copy the text, which can be large.
json text_content(std::string text) {
  json item = json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  json content = json::array();
  content.push_back(std::move(item));
  return content;
}

boost::asio::awaitable<McpResponse> tools_call(const api::StateHandle& state, McpRequest request,
                                               const api::MethodTable& methods) {
  std::string name;
  // Stays an empty object when params is not an object or has no "arguments", so positional tools
  // get their slot defaults.
  json arguments = json::object();
  if (request.params.is_object()) {
    if (auto it = request.params.find("name"); it != request.params.end() && it->is_string()) {
      name = it->get<std::string>();
    }
    if (auto it = request.params.find("arguments"); it != request.params.end()) arguments = std::move(*it);
  }
  // A "name" that is not a string, or is an empty string, ends here the same as a missing one.
  if (name.empty()) {
    co_return McpResponse::error(std::move(request.id), kInvalidParams, "Missing 'name' in tools/call params");
  }
  json params = mcp_args_to_rpc_params(name, std::move(arguments));
  auto outcome = co_await dispatch_tool(state, name, std::move(params), methods);
  if (outcome) co_return McpResponse::tool_success(std::move(request.id), std::move(*outcome));
  // Handler failures go inside the result instead of becoming a JSON-RPC error, so the reply keeps
  // the success shape and the request's id.
  json result;
  result["content"] = text_content(std::move(outcome.error()));
  result["isError"] = true;
  co_return McpResponse::success(std::move(request.id), std::move(result));
}

}  // namespace

boost::asio::awaitable<McpResponse> handle_mcp_request(api::StateHandle state, McpRequest request,
                                                       const api::MethodTable& methods) {
  const std::string& method = request.method;
  if (method == "tools/call") co_return co_await tools_call(state, std::move(request), methods);
  if (method == "initialize") co_return McpResponse::success(std::move(request.id), initialize_result());
  // A notification is still answered, with an empty result and no "id" when it carried none.
  if (method == "notifications/initialized" || method == "ping") {
    co_return McpResponse::success(std::move(request.id), json::object());
  }
  if (method == "tools/list") co_return McpResponse::success(std::move(request.id), tools_list_result());
  co_return McpResponse::error(std::move(request.id), kMethodNotFound, "Method not found: " + method);
}

}  // namespace kavo::mcp
