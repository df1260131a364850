#pragma once
// The service's route table: GET /health, POST /rpc and /, GET /favicon.svg,
// GET /openrpc.json, GET /.well-known/kavoservice.json and POST /mcp.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/dispatcher.h"
#include "server/router.h"

namespace kavo::server {

std::shared_ptr<const Router> build_routes(StateHandle state, const MethodTable& methods = MethodTable::builtin());

// POST /rpc and POST /: reads the body as one JSON-RPC request, dispatches it and writes
// the reply with status 200; a body that is no request gets its plain-text rejection.
boost::asio::awaitable<Reply> jsonrpc_handler(StateHandle state, const MethodTable& methods, const RequestHead& head,
                                              RequestBody& body);

// POST /mcp. The MCP tools are not served yet: the body is read by the same rules as the
// JSON-RPC body into the MCP request record, and every method is answered -32601.
boost::asio::awaitable<Reply> mcp_handler(StateHandle state, const RequestHead& head, RequestBody& body);

}  // namespace kavo::server
