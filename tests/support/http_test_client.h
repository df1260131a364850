#pragma once
// A blocking HTTP/1.1 client over a Unix socket for the tests: raw bytes in, parsed replies
// out. Every wait for the server is bounded by the connection's time-out, so that a server
// that hangs fails a test instead of hanging it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kavo::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

// Not thread-safe, but a send on one thread may overlap a read on another.
class TestConnection {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);

  // Connects at once; throws std::system_error when nothing listens at socket_path.
  // `timeout` bounds each send and each wait for a reply (or for the connection's end).
  explicit TestConnection(const std::string& socket_path, std::chrono::milliseconds timeout = kDefaultTimeout);
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  // Throws when the bytes cannot all be written in time.
  void send(std::string_view bytes);
  // For requests the server may stop reading early: a write error is not a test failure.
  void send_unchecked(std::string_view bytes);

  // Reads one reply; a HEAD request's reply has no body. Throws when the server closes,
  // sends no well-formed reply, or does not finish it within the time-out.
  Response read(bool head_request = false);
  Response roundtrip(std::string_view bytes);

  // Like read and roundtrip, but nothing when the server closed, failed or timed out.
  std::optional<Response> try_read();
  std::optional<Response> try_roundtrip(std::string_view bytes);

  int native_handle() const { return fd_; }

  // True when the server has closed the connection (reads EOF with nothing pending);
  // false when a byte arrives or nothing does within the time-out.
  bool closed_by_peer();

  // Everything the server sends until it closes the connection (or goes silent for the time-out).
  std::string read_until_close();

 private:
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  boost::beast::flat_buffer buffer_;
};

// "POST {target}" with a body and the given Content-Type line (none when empty).
std::string post(std::string_view target, std::string_view body, std::string_view content_type = "application/json");

// "{method} {target}" without a body, with `extra` header lines (each ending in CRLF).
std::string get(std::string_view target, std::string_view method = "GET", std::string_view extra = "");

}  // namespace kavo::testing
