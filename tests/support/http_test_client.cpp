/*
 * Implements the blocking test client on a raw Unix socket descriptor. Each send or read takes one
 * deadline, now plus the connection's time-out, and every recv and send first polls against it, so
 * no call blocks past it. Beast's parser reads through a small stream adapter, and buffer_
 * persists across calls, holding bytes received beyond one reply for the next read. The free
 * functions build raw request text.
 */
#include "http_test_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "unix_socket.h"

namespace kavo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or `deadline` passes; false on the time-out.
bool wait_for(int fd, short events, Clock::time_point deadline, boost::system::error_code& ec) {
  for (;;) {
    // The time left is rounded up to whole milliseconds and clamped at zero. A passed deadline
    // therefore makes one last non-blocking poll, instead of a negative time-out, which would mean
    // no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0) {
      ec = asio::error::timed_out;
      return false;
    }
    if (errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
      return false;
    }
  }
}

// The socket as a Beast SyncReadStream whose every read gives up at one deadline.
class DeadlineStream {
 public:
  DeadlineStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    // Only the first non-empty buffer is filled, which a read_some may do. A sequence of empty
    // buffers returns 0 at once, without waiting.
    asio::mutable_buffer target;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        target = *it;
        break;
      }
    }
    if (target.size() == 0) return 0;
    for (;;) {
      if (!wait_for(fd_, POLLIN, deadline_, ec)) return 0;
      const ssize_t n = ::recv(fd_, target.data(), target.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      // EAGAIN can follow a readiness report, so the loop polls again instead of failing.
      if (errno == EINTR || errno == EAGAIN) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  Clock::time_point deadline_;
};

// Writes every byte before the deadline, or sets `ec`.
void write_all(int fd, std::string_view bytes, Clock::time_point deadline, boost::system::error_code& ec) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline, ec)) return;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT
    // makes a large write return partially instead of blocking past the deadline.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR && errno != EAGAIN) {
      ec.assign(errno, boost::system::system_category());
      return;
    }
  }
}

}  // namespace

TestConnection::TestConnection(const std::string& socket_path, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  // sun_path also needs room for the terminating zero, so a path exactly its size is rejected too.
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), socket_path);
  }
  fd_ = connect_unix(socket_path);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "connect " + socket_path);
}

TestConnection::~TestConnection() { ::close(fd_); }

void TestConnection::send(std::string_view bytes) {
  boost::system::error_code ec;
  write_all(fd_, bytes, Clock::now() + timeout_, ec);
  if (ec) throw boost::system::system_error(ec, "send");
}

void TestConnection::send_unchecked(std::string_view bytes) {
  boost::system::error_code ec;
  write_all(fd_, bytes, Clock::now() + timeout_, ec);
}

Response TestConnection::read(bool head_request) {
  http::response_parser<http::string_body> parser;
  // 64 << 20 is a 64 MiB body limit; a longer reply fails the read.
  parser.body_limit(64 << 20);
  // skip(true) tells the parser that a HEAD reply has no body, even when it carries a
  // Content-Length.
  parser.skip(head_request);
  DeadlineStream stream(fd_, Clock::now() + timeout_);
  http::read(stream, buffer_, parser);
  return parser.release();
}

Response TestConnection::roundtrip(std::string_view bytes) {
  send(bytes);
  return read();
}

std::optional<Response> TestConnection::try_read() {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  boost::system::error_code ec;
  DeadlineStream stream(fd_, Clock::now() + timeout_);
  http::read(stream, buffer_, parser, ec);
  if (ec) return std::nullopt;
  return parser.release();
}

std::optional<Response> TestConnection::try_roundtrip(std::string_view bytes) {
  boost::system::error_code ec;
  write_all(fd_, bytes, Clock::now() + timeout_, ec);
  if (ec) return std::nullopt;
  return try_read();
}

bool TestConnection::closed_by_peer() {
  // Any byte left in buffer_ from an earlier read makes the answer false without reading.
  if (buffer_.size() > 0) return false;
  boost::system::error_code ec;
  char c;
  DeadlineStream stream(fd_, Clock::now() + timeout_);
  const std::size_t n = stream.read_some(asio::buffer(&c, 1), ec);
  // A reset counts as closed as well. A time-out does not, nor does an arriving byte, which is
  // dropped here.
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

std::string TestConnection::read_until_close() {
  // Begins with any bytes buffered past the last parsed reply, such as text after a Content-Length
  // body.
  std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  char chunk[4096];
  DeadlineStream stream(fd_, Clock::now() + timeout_);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = stream.read_some(asio::buffer(chunk), ec);
    // The append comes before the error check because a failed read returns 0 bytes. The loop ends
    // on EOF, a reset or the deadline, each of which sets ec.
    out.append(chunk, n);
    if (ec) break;
  }
  return out;
}

std::string post(std::string_view target, std::string_view body, std::string_view content_type) {
  // Content-Length is the body's byte count, for example 7 for {"a":1}.
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!content_type.empty()) request += "Content-Type: " + std::string(content_type) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

// The request ends with the blank line after extra, so each line in extra must end in its own
// CRLF.
std::string get(std::string_view target, std::string_view method, std::string_view extra) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) +
         "\r\n";
}

}  // namespace kavo::testing
