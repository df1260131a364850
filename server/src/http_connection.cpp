#include "server/http_connection.h"

#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "logger/event.h"

namespace kavo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Socket = asio::local::stream_protocol::socket;

namespace {

constexpr std::string_view kTarget = "kavo_embedder";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

using Parser = http::request_parser<http::string_body>;

bool expects_continue(const RequestHead& head) {
  return beast::iequals(head[http::field::expect], "100-continue");
}

// A head the parser rejected (as opposed to a connection that ended or failed).
bool is_malformed_head(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more;
}

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n";

bool is_http2_preface(const RequestHead& head) {
  return head.method_string() == "PRI" && head.target() == "*" && head.version() == 20;
}

bool starts_with_http2_preface(const beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  return data.starts_with(kHttp2Preface);
}

// The body of the request in `parser`, read on demand by a route.
class ConnectionBody final : public RequestBody {
 public:
  ConnectionBody(Socket& socket, beast::flat_buffer& buffer, Parser& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {}

  asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t limit) override {
    if (parser_.is_done()) co_return std::move(parser_.get().body());
    if (auto length = parser_.content_length(); length && *length > limit) {
      co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    }
    if (expects_continue(parser_.get().base())) {
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kNoThrow);
      if (ec) {
        broken_ = true;
        co_return std::unexpected(BodyError{BodyError::Kind::Transport, ec.message()});
      }
    }
    parser_.body_limit(limit);
    auto [ec, n] = co_await http::async_read(socket_, buffer_, parser_, kNoThrow);
    if (ec == http::error::body_limit) {
      broken_ = true;  // the parser stopped inside the body: the stream is out of step
      co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    }
    if (ec) {
      broken_ = true;
      co_return std::unexpected(BodyError{BodyError::Kind::Transport, ec.message()});
    }
    co_return std::move(parser_.get().body());
  }

  bool broken() const { return broken_; }

 private:
  Socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool broken_ = false;
};

// Reads and drops a body no route consumed, so the next request starts in sync.
// False when the connection must close instead.
asio::awaitable<bool> discard_body(Socket& socket, beast::flat_buffer& buffer, Parser& parser) {
  if (parser.is_done()) co_return true;
  if (expects_continue(parser.get().base())) co_return false;  // the client waits; it will not send
  if (auto length = parser.content_length(); length && *length > kMaxDiscardedBody) co_return false;
  parser.body_limit(kMaxDiscardedBody);
  auto [ec, n] = co_await http::async_read(socket, buffer, parser, kNoThrow);
  co_return !ec;
}

// Writes an automatic reply of the HTTP layer (empty body, connection closes).
asio::awaitable<void> write_automatic(Socket& socket, http::status status) {
  http::response<http::empty_body> res{status, 11};
  res.set(http::field::connection, "close");
  res.content_length(0);
  co_await http::async_write(socket, res, kNoThrow);
}

asio::awaitable<boost::system::error_code> write_reply(Socket& socket, Reply& reply, const RequestHead& request,
                                                       bool keep_alive) {
  std::string_view body = reply.body_view();
  reply.head.version(request.version() == 10 ? 10 : 11);
  if (request.method() == http::verb::head) {
    http::response<http::empty_body> res{std::move(reply.head)};
    res.keep_alive(keep_alive);
    res.content_length(body.size());
    auto [ec, n] = co_await http::async_write(socket, res, kNoThrow);
    co_return ec;
  }
  http::response<http::span_body<const char>> res{std::move(reply.head),
                                                  boost::beast::span<const char>(body.data(), body.size())};
  res.keep_alive(keep_alive);
  res.content_length(body.size());
  auto [ec, n] = co_await http::async_write(socket, res, kNoThrow);
  co_return ec;
}

// Debug level is compiled out of this build, hence [[maybe_unused]].
void log_connection_error([[maybe_unused]] std::string_view what) {
  KLOG_DEBUG(kTarget, "Unix socket connection error: {}", what);
}

}  // namespace

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router) {
  // The head limit is the parser's; the buffer itself starts small and grows as needed.
  beast::flat_buffer buffer;
  buffer.reserve(8192);
  for (;;) {
    std::optional<Parser> parser;
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    // Bodies are limited per route once the head is known.
    parser->body_limit(boost::none);

    auto [ec, n] = co_await http::async_read_header(socket, buffer, *parser, kNoThrow);
    if (ec) {
      if (ec == http::error::end_of_stream && buffer.size() == 0) co_return;  // clean close
      if (starts_with_http2_preface(buffer)) {
        log_connection_error("HTTP/2 connection preface received; only HTTP/1.1 is served");
        co_return;
      }
      if (ec == http::error::header_limit) {
        co_await write_automatic(socket, http::status::request_header_fields_too_large);
      } else if (is_malformed_head(ec)) {
        co_await write_automatic(socket, http::status::bad_request);
      }
      log_connection_error(ec.message());
      co_return;
    }

    const RequestHead& head = parser->get().base();
    if (is_http2_preface(head)) {
      log_connection_error("HTTP/2 connection preface received; only HTTP/1.1 is served");
      co_return;
    }
    std::size_t fields = 0;
    for (auto it = head.begin(); it != head.end(); ++it) ++fields;
    if (fields > kMaxHeaderFields) {
      co_await write_automatic(socket, http::status::request_header_fields_too_large);
      log_connection_error("too many header fields");
      co_return;
    }
    if (head.target().size() > kMaxTargetBytes) {
      co_await write_automatic(socket, http::status::uri_too_long);
      log_connection_error("request target too long");
      co_return;
    }

    ConnectionBody body(socket, buffer, *parser);
    Reply reply = co_await router->handle(head, body);

    bool keep_alive = parser->get().keep_alive();
    if (body.broken()) {
      keep_alive = false;
    } else if (!parser->is_done()) {
      // A route rejected the body before reading it, or did not want it.
      if (!(co_await discard_body(socket, buffer, *parser))) keep_alive = false;
    }

    if (auto wec = co_await write_reply(socket, reply, head, keep_alive)) {
      log_connection_error(wec.message());
      co_return;
    }
    if (!keep_alive) {
      boost::system::error_code ignored;
      socket.shutdown(Socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace kavo::server
