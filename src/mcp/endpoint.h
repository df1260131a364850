#pragma once
// The MCP protocol methods behind POST /mcp: "initialize", "notifications/initialized", "ping",
// "tools/list" and "tools/call". Each message gets exactly one reply; nothing is kept between
// messages, so no method depends on an earlier one.

#include <boost/asio/awaitable.hpp>

#include "api/handler.h"
#include "mcp/request.h"
#include "mcp/response.h"

namespace kavo::mcp {

// Answers one message; never fails (every outcome, errors included, is a reply). A message
// without an id is answered like a request, with no "id" in the reply. "tools/call" awaits its
// handler on the caller's task and takes no lock of its own.
boost::asio::awaitable<McpResponse> handle_mcp_request(api::StateHandle state, McpRequest request,
                                                       const api::MethodTable& methods = api::MethodTable::builtin());

}  // namespace kavo::mcp
