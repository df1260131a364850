#include "server/routes.h"

#include <optional>
#include <string>

#include "kjson/kjson.h"
#include "kjson/writer.h"
#include "server/json_body.h"
#include "server/static_docs.h"
#include "state.h"

namespace kavo::server {

namespace {

constexpr std::string_view kJson = "application/json";

RouteHandler fixed_document(std::string_view content_type, std::string_view body) {
  return [content_type, body](const RequestHead&, RequestBody&) -> boost::asio::awaitable<Reply> {
    co_return Reply::fixed(http::status::ok, content_type, body);
  };
}

boost::asio::awaitable<Reply> health_json_handler(const RequestHead&, RequestBody&) {
  co_return Reply::owned(http::status::ok, kJson, health_json());
}

// The MCP request record: unlike a JSON-RPC request, its id may be absent.
struct McpRequest {
  std::string jsonrpc;
  std::string method;
  nlohmann::json params;
  std::optional<nlohmann::json> id;
};

const kjson::Record<McpRequest>& kjson_record(std::type_identity<McpRequest>) {
  static const kjson::Record<McpRequest> record{
      "McpRequest",
      {
          kjson::field<&McpRequest::jsonrpc>("jsonrpc"),
          kjson::field<&McpRequest::method>("method"),
          kjson::field<&McpRequest::params>("params", kjson::defaulted),
          kjson::field<&McpRequest::id>("id", kjson::defaulted),
      }};
  return record;
}

}  // namespace

boost::asio::awaitable<Reply> jsonrpc_handler(StateHandle state, const MethodTable& methods, const RequestHead& head,
                                              RequestBody& body) {
  auto text = co_await read_json_body(head, body);
  if (!text) co_return std::move(text.error());
  auto request = rpc::JsonRpcRequest::from_body(*text);
  if (!request) co_return parse_rejection(request.error());
  rpc::JsonRpcResponse response = co_await dispatch(methods, std::move(state), head, std::move(*request));
  std::string out;
  out.reserve(128);
  response.write(out);
  co_return Reply::owned(http::status::ok, kJson, std::move(out));
}

boost::asio::awaitable<Reply> mcp_handler(StateHandle /*state*/, const RequestHead& head, RequestBody& body) {
  auto text = co_await read_json_body(head, body);
  if (!text) co_return std::move(text.error());
  auto request = kjson::from_text<McpRequest>(
      *text, kjson::ParseOptions{.trailing = kjson::Trailing::ignore, .track_path = true});
  if (!request) co_return parse_rejection(request.error());
  std::string out;
  {
    kjson::ObjectWriter reply(out);
    reply.string("jsonrpc", "2.0");
    if (request->id) reply.value("id", *request->id);
    kjson::ObjectWriter error(reply.key("error"));
    error.integer("code", -32601);
    error.string("message", "Method not found: " + request->method);
  }
  co_return Reply::owned(http::status::ok, kJson, std::move(out));
}

std::shared_ptr<const Router> build_routes(StateHandle state, const MethodTable& methods) {
  auto router = std::make_shared<Router>();
  auto rpc = [state, &methods](const RequestHead& head, RequestBody& body) {
    return jsonrpc_handler(state, methods, head, body);
  };
  router->add(http::verb::get, "/health", health_json_handler);
  router->add(http::verb::post, "/rpc", rpc);
  router->add(http::verb::post, "/", rpc);
  router->add(http::verb::get, "/favicon.svg", fixed_document("image/svg+xml", favicon_svg()));
  router->add(http::verb::get, "/openrpc.json", fixed_document(kJson, openrpc_document()));
  router->add(http::verb::get, "/.well-known/kavoservice.json", fixed_document(kJson, service_descriptor()));
  router->add(http::verb::post, "/mcp",
              [state](const RequestHead& head, RequestBody& body) { return mcp_handler(state, head, body); });
  return router;
}

}  // namespace kavo::server
