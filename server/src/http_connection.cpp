#include "server/http_connection.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "logger/event.h"
#include "request_parser.h"
#include "runtime.h"

namespace kavo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Socket = asio::local::stream_protocol::socket;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "kavo_embedder";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n";

// The read buffer's size between requests, and the most one read asks for.
constexpr std::size_t kInitialBuffer = 8192;
constexpr std::size_t kMaxReadSize = 65536;
// The most the read buffer ever holds: a whole head, or a chunk-size line (after the
// CRLF that ends the previous chunk) and a trailer section.
constexpr std::size_t kMaxBuffered = kMaxHeadBytes + kMaxChunkLine + 2;

// A reply this large took several times its size in passing memory to build (the embedder
// daemon's reply, the vectors, the result's JSON value), and a request body this large as much
// again to parse and check (a 2 MiB body of empty objects is some 80 MB of JSON values); once
// the reply is written, the free pages are given back (release_free_memory). Small requests and
// replies never pay for the trim.
constexpr std::size_t kReleaseAfterReply = 8 << 20;
constexpr std::size_t kReleaseAfterRequest = 256 << 10;

// Compiled out under the default level cap (KAVO_LOG_MAX_LEVEL=warn), hence [[maybe_unused]].
void log_connection_error([[maybe_unused]] std::string_view what) {
  KLOG_DEBUG(kTarget, "Unix socket connection error: {}", what);
}

bool expects_continue(const RequestHead& head) { return beast::iequals(head[http::field::expect], "100-continue"); }

bool is_http_parse_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more;
}

// The automatic reply to a head that cannot be served; none for a connection that ended.
std::optional<http::status> automatic_status(const error_code& ec, bool saw_length) {
  if (ec == http::error::header_limit || ec == RequestError::head_too_large || ec == RequestError::too_many_fields) {
    return http::status::request_header_fields_too_large;
  }
  if (ec == RequestError::target_too_long) return http::status::uri_too_long;
  if (ec == RequestError::unsupported_coding) return http::status::not_implemented;
  // Beast refuses a second Transfer-Encoding after "chunked" itself: chunked not last.
  if (ec == http::error::bad_transfer_encoding && !saw_length) return http::status::not_implemented;
  if (ec.category() == request_error_category() || is_http_parse_error(ec)) return http::status::bad_request;
  return std::nullopt;
}

// The state a connection keeps across its requests: the socket, the read buffer, and
// the head and parser of the request being served.
class Connection {
 public:
  explicit Connection(Socket& socket) : socket_(socket), buffer_(kMaxBuffered) { buffer_.reserve(kInitialBuffer); }

  Socket& socket() { return socket_; }
  const RequestHead& head() const { return head_; }
  RequestParser& parser() { return *parser_; }
  bool pending_preface() const { return pending().starts_with(kHttp2Preface); }

  void begin_request() {
    parser_.reset();
    head_.clear();
    parser_.emplace(head_);
  }

  // After a request: a buffer that grew for a large head or trailer goes back to its
  // starting size, keeping the bytes of the next request.
  void end_request() {
    if (buffer_.capacity() <= kInitialBuffer || buffer_.size() > kInitialBuffer) return;
    beast::flat_buffer fresh(kMaxBuffered);
    fresh.reserve(kInitialBuffer);
    fresh.commit(asio::buffer_copy(fresh.prepare(buffer_.size()), buffer_.data()));
    buffer_ = std::move(fresh);
  }

  // Reads one request head. end_of_stream: the peer closed between requests.
  asio::awaitable<error_code> read_head() {
    std::size_t used = 0;  // bytes of this head the parser has taken
    for (;;) {
      if (buffer_.size() > 0) {
        const std::size_t budget = kMaxHeadBytes - used;
        const std::size_t given = std::min(buffer_.size(), budget);
        error_code ec;
        const std::size_t n = parser_->put(asio::buffer(buffer_.data().data(), given), ec);
        buffer_.consume(n);
        used += n;
        if (ec && ec != http::error::need_more) co_return ec;
        if (parser_->is_header_done()) co_return error_code{};
        if (given == budget) co_return RequestError::head_too_large;
      }
      if (auto ec = co_await read_some(kMaxHeadBytes - used - buffer_.size())) {
        if (ec == asio::error::eof) {
          co_return used == 0 && buffer_.size() == 0 ? error_code(http::error::end_of_stream)
                                                     : error_code(http::error::partial_message);
        }
        co_return ec;
      }
    }
  }

  // Reads the rest of the body into *sink, or drops it when sink is null; at most
  // `limit` bytes of chunked body (a Content-Length is checked by the caller).
  asio::awaitable<error_code> read_body(std::string* sink, std::uint64_t limit) {
    parser_->body_sink(sink);
    parser_->body_limit(limit);
    parser_->eager(true);
    for (;;) {
      if (buffer_.size() > 0) {
        error_code ec;
        parser_->input_begins_at(static_cast<const char*>(buffer_.data().data()));
        const std::size_t n = parser_->put(buffer_.data(), ec);
        buffer_.consume(n);
        if (ec && ec != http::error::need_more) co_return ec;
        if (parser_->is_done()) co_return error_code{};
        if (auto fault = pending_chunk_fault()) co_return fault;
      }
      if (auto ec = co_await read_some(kMaxReadSize)) {
        co_return ec == asio::error::eof ? error_code(http::error::partial_message) : ec;
      }
    }
  }

 private:
  std::string_view pending() const {
    return std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  }

  // Reads once, at most `cap` bytes, into the buffer's free room.
  asio::awaitable<error_code> read_some(std::size_t cap) {
    std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 512, kMaxReadSize);
    room = std::min({room, cap, buffer_.max_size() - buffer_.size()});
    if (room == 0) co_return RequestError::trailer_too_large;  // unreachable: the limits cut first
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(room), kNoThrow);
    buffer_.commit(n);
    co_return ec;
  }

  // Bytes a chunked body leaves unparsed are a chunk-size line still incomplete, or the
  // last chunk's line and a trailer section still incomplete; both are bounded.
  error_code pending_chunk_fault() const {
    std::string_view rest = pending();
    std::size_t line = rest.starts_with("\r\n") ? 2 : 0;  // the end of the previous chunk
    std::size_t eol = rest.find('\n', line);
    if (eol == std::string_view::npos) {
      return rest.size() - line > kMaxChunkLine ? RequestError::chunk_line_too_long : error_code{};
    }
    if (eol + 1 - line > kMaxChunkLine) return RequestError::chunk_line_too_long;
    if (rest.size() - (eol + 1) >= kMaxHeadBytes) return RequestError::trailer_too_large;
    return {};
  }

  Socket& socket_;
  beast::flat_buffer buffer_;
  RequestHead head_;
  std::optional<RequestParser> parser_;
};

// The body of the request being served, read on demand by a route.
class ConnectionBody final : public RequestBody {
 public:
  explicit ConnectionBody(Connection& connection) : connection_(connection) {}

  asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t limit) override {
    RequestParser& parser = connection_.parser();
    std::string out;
    if (parser.is_done()) co_return out;
    auto length = parser.content_length();
    if (length && *length > limit) {
      co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    }
    if (length) out.reserve(static_cast<std::size_t>(*length));
    if (expects_continue(connection_.head())) {
      auto [ec, n] = co_await asio::async_write(connection_.socket(), asio::buffer(kContinue), kNoThrow);
      if (ec) {
        broken_ = true;
        co_return std::unexpected(BodyError{BodyError::Kind::Transport, ec.message()});
      }
    }
    auto ec = co_await connection_.read_body(&out, limit);
    bytes_read_ += out.size();
    if (ec == http::error::body_limit) {
      broken_ = true;  // the parser stopped inside the body: the stream is out of step
      co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    }
    if (ec) {
      broken_ = true;
      co_return std::unexpected(BodyError{BodyError::Kind::Transport, ec.message()});
    }
    co_return out;
  }

  bool broken() const { return broken_; }
  // The bytes of body read so far.
  std::size_t bytes_read() const { return bytes_read_; }

 private:
  Connection& connection_;
  bool broken_ = false;
  std::size_t bytes_read_ = 0;
};

// Whether a body no route read can be dropped to keep the connection: not when the
// client waits for 100 Continue (it will not send), nor beyond the drain limit.
bool can_discard(Connection& connection) {
  if (expects_continue(connection.head())) return false;
  auto length = connection.parser().content_length();
  return !length || *length <= kMaxDiscardedBody;
}

// Writes an automatic reply of the HTTP layer (empty body, connection closes).
asio::awaitable<void> write_automatic(Socket& socket, http::status status) {
  http::response<http::empty_body> res{status, 11};
  res.set(http::field::connection, "close");
  res.content_length(0);
  co_await http::async_write(socket, res, kNoThrow);
}

asio::awaitable<error_code> write_reply(Socket& socket, Reply& reply, const RequestHead& request, bool keep_alive) {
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

void close_after_reply(Socket& socket) {
  error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

asio::awaitable<void> run_connection(Socket& socket, const Router& router) {
  Connection connection(socket);
  for (;;) {
    connection.begin_request();
    if (auto ec = co_await connection.read_head()) {
      if (ec == http::error::end_of_stream) co_return;  // clean close
      if (connection.pending_preface()) {
        log_connection_error("HTTP/2 connection preface received; only HTTP/1.1 is served");
        co_return;
      }
      if (auto status = automatic_status(ec, connection.head().contains(http::field::content_length))) {
        co_await write_automatic(socket, *status);
      }
      log_connection_error(ec.message());
      co_return;
    }

    const RequestHead& head = connection.head();
    ConnectionBody body(connection);
    Reply reply = co_await router.handle(head, body);

    // A body the route left unread is dropped after the reply is written, so a rejection
    // (415 among them) never waits for the body; one that cannot be dropped closes.
    const bool discard = !body.broken() && !connection.parser().is_done();
    const bool keep_alive = connection.parser().keep_alive() && !body.broken() && (!discard || can_discard(connection));

    const bool release = reply.body_view().size() >= kReleaseAfterReply || body.bytes_read() >= kReleaseAfterRequest;
    const auto written = co_await write_reply(socket, reply, head, keep_alive);
    if (release) {
      reply.body = std::string_view();
      release_free_memory();
    }
    if (written) {
      log_connection_error(written.message());
      co_return;
    }
    if (!keep_alive) {
      close_after_reply(socket);
      co_return;
    }
    if (discard) {
      if (auto ec = co_await connection.read_body(nullptr, kMaxDiscardedBody)) {
        log_connection_error(ec.message());
        close_after_reply(socket);
        co_return;
      }
    }
    connection.end_request();
  }
}

}  // namespace

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router) {
  // The edge of the task: whatever the HTTP layer, a route or a handler throws ends this
  // connection only.
  try {
    co_await run_connection(socket, *router);
  } catch (const std::exception& e) {
    log_connection_error(e.what());
  } catch (...) {
    log_connection_error("unknown exception");
  }
}

}  // namespace kavo::server
