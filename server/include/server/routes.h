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

// POST /mcp: reads the body by the JSON-RPC body's rules, in object form only, into one MCP
// message and writes its reply with status 200; a body that is no message gets its plain-text
// rejection. Tool calls run the handlers of `methods`, the table /rpc serves.
boost::asio::awaitable<Reply> mcp_handler(StateHandle state, const MethodTable& methods, const RequestHead& head,
                                          RequestBody& body);

}  // namespace kavo::server
