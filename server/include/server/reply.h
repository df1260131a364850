#pragma once
// The reply a route hands back to its connection, and the request body a route may read.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "server/request_head.h"

namespace kavo::server {

namespace http = boost::beast::http;

// One HTTP reply: status and headers, and a body that is either built for this request
// or a view of constant data (the fixed documents are sent without copying).
struct Reply {
  http::response_header<> head;
  std::variant<std::string, std::string_view> body;

  std::string_view body_view() const {
    if (const auto* owned = std::get_if<std::string>(&body)) return *owned;
    return std::get<std::string_view>(body);
  }

  static Reply empty(http::status status);
  static Reply owned(http::status status, std::string_view content_type, std::string body);
  static Reply fixed(http::status status, std::string_view content_type, std::string_view body);
};

// Why a request body could not be collected.
struct BodyError {
  enum class Kind { TooLarge, Transport };
  Kind kind;
  std::string message;  // the transport's text; "length limit exceeded" for TooLarge
};

// The body of the request being served. A route that needs it calls read once; a route
// that does not leaves it to the connection, which discards it before the next request.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Collects the whole body, failing with TooLarge at the first byte beyond limit.
  virtual boost::asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t limit) = 0;
};

}  // namespace kavo::server
