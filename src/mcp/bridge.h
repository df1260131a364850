#pragma once
// The tool-call bridge: a "tools/call" names a tool and passes an arguments object; the bridge
// turns the arguments into the params of the tool's JSON-RPC method and runs that method's
// handler from the method table, the same call the JSON-RPC dispatcher makes.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/handler.h"

namespace kavo::mcp {

// The JSON-RPC method a tool stands for, or an empty view when the name is no tool. The name
// is compared byte for byte.
std::string_view tool_method(std::string_view tool);

// The handler's params built from the tool's arguments: a positional array for most tools (a
// member counts only when `arguments` is an object that holds it), the arguments value
// unchanged for the key-value tools, "logs_get", "logs_stream" and any name that is no tool.
// Never fails.
nlohmann::json mcp_args_to_rpc_params(std::string_view tool, nlohmann::json arguments);

// Runs the tool's handler to completion on the caller's task. A handler's error becomes its
// message alone; a name that is no tool is "Unknown tool: {name}".
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> dispatch_tool(
    const api::StateHandle& state, std::string_view tool, nlohmann::json params,
    const api::MethodTable& methods = api::MethodTable::builtin());

}  // namespace kavo::mcp
