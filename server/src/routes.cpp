/*
 * Wires the service's HTTP routes to their handlers. JSON-RPC posts to "/rpc" and "/", and MCP
 * posts to "/mcp", are handled the same way. Each reads the body as JSON and parses it into a
 * request. A rejection is returned as its own reply; otherwise the request is dispatched through
 * the shared method table and the response is written as JSON with status 200. Fixed documents and
 * the health object are served by GET.
 */
#include "server/routes.h"

#include <string>

#include "mcp/endpoint.h"
#include "server/json_body.h"
#include "server/static_docs.h"
#include "state.h"

namespace kavo::server {

namespace {

constexpr std::string_view kJson = "application/json";

RouteHandler fixed_document(std::string_view content_type, std::string_view body) {
  // The lambda copies only the two views, not the bytes they point to, so those bytes must stay
  // valid for as long as the router.
  return [content_type, body](const RequestHead&, RequestBody&) -> boost::asio::awaitable<Reply> {
    co_return Reply::fixed(http::status::ok, content_type, body);
  };
}

boost::asio::awaitable<Reply> health_json_handler(const RequestHead&, RequestBody&) {
  co_return Reply::owned(http::status::ok, kJson, health_json());
}

}  // namespace

boost::asio::awaitable<Reply> jsonrpc_handler(StateHandle state, const MethodTable& methods, const RequestHead& head,
                                              RequestBody& body) {
  auto text = co_await read_json_body(head, body);
  // A failed body read already carries its complete reply, which is returned as it is.
  if (!text) co_return std::move(text.error());
  auto request = rpc::JsonRpcRequest::from_body(*text);
  if (!request) co_return parse_rejection(request.error());
  // JSON-RPC errors travel inside the response, so once parsing succeeds this handler answers 200.
  rpc::JsonRpcResponse response = co_await dispatch(methods, std::move(state), head, std::move(*request));
  std::string out;
  out.reserve(128);
  response.write(out);
  co_return Reply::owned(http::status::ok, kJson, std::move(out));
}

boost::asio::awaitable<Reply> mcp_handler(StateHandle state, const MethodTable& methods, const RequestHead& head,
                                          RequestBody& body) {
  auto text = co_await read_json_body(head, body);
  if (!text) co_return std::move(text.error());
  auto request = mcp::McpRequest::from_body(*text);
  if (!request) co_return parse_rejection(request.error());
  mcp::McpResponse response = co_await mcp::handle_mcp_request(std::move(state), std::move(*request), methods);
  co_return Reply::owned(http::status::ok, kJson, response.to_json());
}

std::shared_ptr<const Router> build_routes(StateHandle state, const MethodTable& methods) {
  auto router = std::make_shared<Router>();
  // Captures methods by reference, so the method table must outlive the router. state is captured
  // by value into each route that uses it.
  auto rpc = [state, &methods](const RequestHead& head, RequestBody& body) {
    return jsonrpc_handler(state, methods, head, body);
  };
  router->add(http::verb::get, "/health", health_json_handler);
  router->add(http::verb::post, "/rpc", rpc);
  router->add(http::verb::post, "/", rpc);
  router->add(http::verb::get, "/favicon.svg", fixed_document("image/svg+xml", favicon_svg()));
  router->add(http::verb::get, "/openrpc.json", fixed_document(kJson, openrpc_document()));
  router->add(http::verb::get, "/.well-known/kavoservice.json", fixed_document(kJson, service_descriptor()));
  router->add(http::verb::post, "/mcp", [state, &methods](const RequestHead& head, RequestBody& body) {
    return mcp_handler(state, methods, head, body);
  });
  return router;
}

}  // namespace kavo::server
