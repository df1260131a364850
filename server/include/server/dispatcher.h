#pragma once
// The JSON-RPC dispatcher: request envelope -> method table -> reply. The methods, their
// parameter lists and their handlers are the service library's (api/handler.h,
// api/methods.cpp); a name that is not in the table, or whose handler is not built yet, is
// answered -32601 "Method not found: {name}".
#include <boost/asio/awaitable.hpp>

#include "api/handler.h"
#include "rpc.h"
#include "server/request_head.h"

namespace kavo::server {

// The routes name the table and the state by these names.
using api::MethodTable;
using api::StateHandle;

// Runs the request's method and builds the reply; never fails on its own account.
// Request headers play no part in dispatch.
boost::asio::awaitable<rpc::JsonRpcResponse> dispatch(const MethodTable& table, StateHandle state,
                                                      const RequestHead& headers, rpc::JsonRpcRequest request);

}  // namespace kavo::server
