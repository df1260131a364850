#include "openrpc/transport.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "kbase/utf8.h"
#include "openrpc/reason_phrase.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace openrpc {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Stream = beast::basic_stream<asio::local::stream_protocol, asio::any_io_executor, beast::unlimited_rate_policy>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string deadline_text(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return fmt::format("{} s", deadline.count() / 1000);
  return fmt::format("{} ms", deadline.count());
}

OpenRpcError timed_out(std::string_view socket_path, std::chrono::milliseconds deadline) {
  return OpenRpcError::timeout(fmt::format("no reply from {} within {}", socket_path, deadline_text(deadline)));
}

std::expected<asio::local::stream_protocol::endpoint, error_code> endpoint_of(const std::string& path) {
  try {
    return asio::local::stream_protocol::endpoint(path);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(e.code());  // longer than a socket address holds
  }
}

// Opens a connection to socket_path on the stream.
//
// A Unix-socket connect completes at once: it connects, or fails with the reason. A
// listener whose backlog is full (a peer that stopped accepting) answers EAGAIN, which
// Asio's connect would take for a connection in progress and then report as connected;
// so the call is made directly on the non-blocking socket and every errno is a failure.
std::expected<void, OpenRpcError> connect(Stream& stream, const std::string& socket_path) {
  auto failed = [&](const error_code& ec) {
    return std::unexpected(
        OpenRpcError::connection(fmt::format("Failed to connect to {}: {}", socket_path, ec.message())));
  };
  auto endpoint = endpoint_of(socket_path);
  if (!endpoint) return failed(endpoint.error());
  auto& socket = stream.socket();
  error_code ec;
  socket.open(endpoint->protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return failed(ec);
  if (::connect(socket.native_handle(), endpoint->data(), static_cast<socklen_t>(endpoint->size())) != 0) {
    return failed(error_code(errno, boost::system::system_category()));
  }
  return {};
}

// Ends our side of the connection; the peer then sees end of stream. The closing
// itself is not the call's business, so a failure is only reported on stderr.
void finish(Stream& stream) {
  error_code ec;
  stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected && ec != asio::error::broken_pipe && ec != asio::error::bad_descriptor) {
    std::fputs(fmt::format("OpenRPC transport: connection error: {}\n", ec.message()).c_str(), stderr);
  }
}

bool valid_request_target(std::string_view target) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

OpenRpcTransport::OpenRpcTransport(OpenRpcTransport&& other) noexcept
    : socket_path_(std::move(other.socket_path_)),
      rpc_path_(std::move(other.rpc_path_)),
      deadline_(other.deadline_),
      next_id_(other.next_id_.load()) {}

asio::awaitable<std::expected<OpenRpcTransport, OpenRpcError>> OpenRpcTransport::connect_unix(
    std::string socket_path, std::chrono::milliseconds deadline) {
  {
    Stream probe(co_await asio::this_coro::executor);
    auto connected = connect(probe, socket_path);
    if (!connected) co_return std::unexpected(std::move(connected).error());
    // The probe carries no HTTP: it is closed at once.
  }
  co_return OpenRpcTransport(std::move(socket_path), deadline);
}

std::string OpenRpcTransport::encode_http_request(std::string_view rpc_path, std::string_view body) {
  std::string out = fmt::format(
      "POST {} HTTP/1.1\r\n"
      "content-type: application/json\r\n"
      "host: localhost\r\n"
      "content-length: {}\r\n"
      "\r\n",
      rpc_path, body.size());
  out.append(body);
  return out;
}

namespace {

// The exchange of http_post_unix, run on a strand of its own: the stream's timer closes the
// socket and then marks the stream timed out, and the aborted read or write must not run on
// another thread in between, or it would report "Operation canceled" instead of the time-out
// (and the two would touch the stream's state at once).
asio::awaitable<std::expected<std::string, OpenRpcError>> exchange(std::string socket_path, std::string rpc_path,
                                                                   std::string body,
                                                                   std::chrono::milliseconds deadline) {
  using Result = std::expected<std::string, OpenRpcError>;
  Stream stream(co_await asio::this_coro::executor);
  // One deadline for the whole exchange; the stream closes the socket when it passes.
  stream.expires_after(deadline);
  if (auto connected = connect(stream, socket_path); !connected) {
    co_return std::unexpected(std::move(connected).error());
  }
  if (!valid_request_target(rpc_path)) {
    co_return std::unexpected(OpenRpcError::transport("Failed to build request: invalid uri character"));
  }

  const std::string request = OpenRpcTransport::encode_http_request(rpc_path, body);
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(request), kTuple);
  (void)written;
  if (write_ec == beast::error::timeout) co_return std::unexpected(timed_out(socket_path, deadline));
  if (write_ec) co_return std::unexpected(OpenRpcError::transport("Request failed: " + write_ec.message()));

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  unsigned status = 0;
  // Interim 1xx responses (other than 101) may precede the reply and are passed over.
  do {
    parser.emplace();
    parser->body_limit(boost::none);  // the reply is read whole, however long
    auto [head_ec, head_bytes] = co_await http::async_read_header(stream, buffer, *parser, kTuple);
    (void)head_bytes;
    if (head_ec == beast::error::timeout) co_return std::unexpected(timed_out(socket_path, deadline));
    if (head_ec) co_return std::unexpected(OpenRpcError::transport("Request failed: " + head_ec.message()));
    status = parser->get().result_int();
  } while (status >= 100 && status <= 199 && status != 101);

  auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, *parser, kTuple);
  (void)body_bytes;
  if (body_ec == beast::error::timeout) co_return std::unexpected(timed_out(socket_path, deadline));
  if (body_ec) co_return std::unexpected(OpenRpcError::transport("Failed to read response body: " + body_ec.message()));
  finish(stream);

  std::string reply = std::move(parser->get().body());
  if (status >= 200 && status <= 299) co_return Result(std::move(reply));
  const auto phrase = reason_phrase(status);
  co_return std::unexpected(
      OpenRpcError::transport(fmt::format("HTTP {} {} from {}: {}", status, phrase ? *phrase : "<unknown status code>",
                                          rpc_path, kbase::utf8::decode_lossy(reply))));
}

}  // namespace

asio::awaitable<std::expected<std::string, OpenRpcError>> OpenRpcTransport::http_post_unix(
    std::string socket_path, std::string rpc_path, std::string body, std::chrono::milliseconds deadline) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, exchange(std::move(socket_path), std::move(rpc_path), std::move(body), deadline), asio::use_awaitable);
}

asio::awaitable<std::expected<std::string, OpenRpcError>> OpenRpcTransport::call_unix_http(std::string request) const {
  auto body = co_await http_post_unix(socket_path_, rpc_path_, std::move(request), deadline_);
  if (!body) co_return body;
  if (auto bad = kbase::utf8::validate(*body)) {
    co_return std::unexpected(OpenRpcError::deserialization("Response is not valid UTF-8: " + bad->message()));
  }
  co_return body;
}

}  // namespace openrpc
