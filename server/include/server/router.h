#pragma once
// The route table with its CORS layer. A path matches only exactly (the query string
// plays no part); a known path with another method is 405 with Allow, an unknown one 404,
// and OPTIONS on any path is a preflight answered by the CORS layer itself.
//
// Built once before the socket is bound and read-only afterwards, so connection tasks
// share one instance without locking.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "server/reply.h"

namespace kavo::server {

using RouteHandler = std::function<boost::asio::awaitable<Reply>(const RequestHead&, RequestBody&)>;

class Router {
 public:
  // Registers method + path; a GET route also answers HEAD.
  void add(http::verb method, std::string path, RouteHandler handler);

  // Routes one request and applies the CORS layer to the reply. Never fails: every
  // outcome is a reply.
  boost::asio::awaitable<Reply> handle(const RequestHead& head, RequestBody& body) const;

  // The path part of a request target: everything before '?', after the scheme and
  // authority of an absolute-form target.
  static std::string_view path_of(std::string_view target);

 private:
  struct Route {
    http::verb method;
    std::string path;
    RouteHandler handler;
  };
  const Route* find(http::verb method, std::string_view path) const;
  std::string allow_header(std::string_view path) const;  // empty when the path is unknown

  std::vector<Route> routes_;
};

// Adds the CORS headers of a routed (non-preflight) reply.
void apply_cors(Reply& reply);
// The reply to a preflight (any OPTIONS request).
Reply preflight_reply();

}  // namespace kavo::server
