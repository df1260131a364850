#pragma once
// A blocking HTTP/1.1 client over a Unix socket for the tests: raw bytes in, parsed
// replies out, with a receive time-out so that a server fault fails a test instead of
// hanging it.
#include <sys/socket.h>
#include <sys/time.h>

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace kavo::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

class TestConnection {
 public:
  explicit TestConnection(const std::string& socket_path) : socket_(io_) {
    socket_.connect(asio::local::stream_protocol::endpoint(socket_path));
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // For requests the server may stop reading early: a write error is not a test failure.
  void send_unchecked(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }

  // Reads one reply; a HEAD request's reply has no body.
  Response read(bool head_request = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head_request);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  Response roundtrip(std::string_view bytes) {
    send(bytes);
    return read();
  }

  // Like read and roundtrip, but nothing when the server closed, failed or timed out.
  std::optional<Response> try_read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }
  std::optional<Response> try_roundtrip(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return std::nullopt;
    return try_read();
  }

  int native_handle() { return socket_.native_handle(); }

  // True when the server has closed the connection (reads EOF with nothing pending).
  bool closed_by_peer() {
    boost::system::error_code ec;
    char c;
    if (buffer_.size() > 0) return false;
    std::size_t n = socket_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  // Everything the server sends until it closes the connection.
  std::string read_until_close() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec) break;
    }
    return out;
  }

 private:
  asio::io_context io_;
  asio::local::stream_protocol::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// "POST {target}" with a body and the given Content-Type line (none when empty).
inline std::string post(std::string_view target, std::string_view body,
                        std::string_view content_type = "application/json") {
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!content_type.empty()) request += "Content-Type: " + std::string(content_type) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

inline std::string get(std::string_view target, std::string_view method = "GET", std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) +
         "\r\n";
}

}  // namespace kavo::testing
