/*
 * Builds replies and maps a request to a handler by method and path. Router::handle answers
 * OPTIONS on any path with a permissive preflight reply. Any other method has its target cut down
 * to a path and runs the first route whose path and method match, with HEAD also matching a GET
 * route. When no route matches, the reply is 405 with an Allow list if the path exists under other
 * methods, and 404 if it does not. Every reply from handle carries the CORS allow-origin header
 * and a Vary naming the request headers it depends on.
 */
#include "server/router.h"

#include <boost/beast/http/field.hpp>

namespace kavo::server {

namespace {
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
}

Reply Reply::empty(http::status status) {
  Reply reply;
  reply.head.result(status);
  reply.body = std::string_view{};
  return reply;
}

Reply Reply::owned(http::status status, std::string_view content_type, std::string body) {
  Reply reply;
  reply.head.result(status);
  reply.head.set(http::field::content_type, content_type);
  reply.body = std::move(body);
  return reply;
}

Reply Reply::fixed(http::status status, std::string_view content_type, std::string_view body) {
  Reply reply;
  reply.head.result(status);
  reply.head.set(http::field::content_type, content_type);
  reply.body = body;
  return reply;
}

void apply_cors(Reply& reply) {
  reply.head.set(http::field::access_control_allow_origin, "*");
  // Appended, so a Vary the handler set is kept.
  reply.head.insert(http::field::vary, kVary);
}

Reply preflight_reply() {
  Reply reply = Reply::empty(http::status::ok);
  reply.head.set(http::field::access_control_allow_origin, "*");
  reply.head.set(http::field::access_control_allow_methods, "*");
  reply.head.set(http::field::access_control_allow_headers, "*");
  reply.head.insert(http::field::vary, kVary);
  return reply;
}

void Router::add(http::verb method, std::string path, RouteHandler handler) {
  routes_.push_back(Route{method, std::move(path), std::move(handler)});
}

std::string_view Router::path_of(std::string_view target) {
  // The absolute form "scheme://authority/path?query" that HTTP/1.1 servers must accept.
  if (!target.starts_with('/')) {
    if (std::size_t scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
      std::size_t path_begin = target.find_first_of("/?", scheme_end + 3);
      if (path_begin == std::string_view::npos || target[path_begin] == '?') return "/";
      target.remove_prefix(path_begin);
    }
  }
  return target.substr(0, target.find('?'));
}

const Router::Route* Router::find(http::verb method, std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.path != path) continue;
    // Routes are tried in insertion order and the first match wins, so a path added twice for one
    // method keeps its first handler.
    if (route.method == method || (method == http::verb::head && route.method == http::verb::get)) return &route;
  }
  return nullptr;
}

std::string Router::allow_header(std::string_view path) const {
  std::string allow;
  for (const auto& route : routes_) {
    if (route.path != path) continue;
    if (!allow.empty()) allow += ',';
    allow += http::to_string(route.method);
    // A path with only a GET route yields "GET,HEAD". A path with GET and then POST routes yields
    // "GET,HEAD,POST", in insertion order.
    if (route.method == http::verb::get) allow += ",HEAD";
  }
  return allow;
}

boost::asio::awaitable<Reply> Router::handle(const RequestHead& head, RequestBody& body) const {
  if (head.method() == http::verb::options) co_return preflight_reply();
  std::string_view path = path_of(head.target());
  Reply reply;
  if (const Route* route = find(head.method(), path)) {
    reply = co_await route->handler(head, body);
  } else if (std::string allow = allow_header(path); !allow.empty()) {
    reply = Reply::empty(http::status::method_not_allowed);
    reply.head.set(http::field::allow, allow);
  } else {
    reply = Reply::empty(http::status::not_found);
  }
  apply_cors(reply);
  co_return reply;
}

}  // namespace kavo::server
