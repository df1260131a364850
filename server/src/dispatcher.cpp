/*
 * Turns one JSON-RPC request into its response. An unknown or unbuilt method fails with
 * method-not-found; otherwise the call's value or error is wrapped with the request's id.
 */
#include "server/dispatcher.h"

namespace kavo::server {

boost::asio::awaitable<rpc::JsonRpcResponse> dispatch(const MethodTable& table, StateHandle state,
                                                      const RequestHead& /*headers*/, rpc::JsonRpcRequest request) {
  const api::Method* method = table.find(request.method);
  if (method == nullptr || !method->is_built()) {
    co_return rpc::JsonRpcResponse::failure(std::move(request.id), rpc::RpcError::method_not_found(request.method));
  }
  // The params are moved into the call, while the id stays in request for whichever reply is
  // built.
  api::Result outcome = co_await api::call(*method, state, std::move(request.params));
  if (outcome) co_return rpc::JsonRpcResponse::success(std::move(request.id), std::move(*outcome));
  co_return rpc::JsonRpcResponse::failure(std::move(request.id), std::move(outcome.error()));
}

}  // namespace kavo::server
