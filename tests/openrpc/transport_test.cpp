/*
 * Exercises OpenRpcTransport's HTTP exchange over Unix sockets against a StandinProc peer that can
 * reply, send given bytes, close or hang, and that records each connection and request it sees.
 * The HttpExchange fixture owns a temporary directory, the peer listening on a socket inside it,
 * and an io_context on which run_on drives each coroutine to its end. Tests cover the request
 * bytes, status handling, broken and interim replies, deadlines (including many exchanges at once
 * on a thread pool), target validation and connect failures. Errors are compared by kind and by
 * display text.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async_test.h"
#include "openrpc/transport.h"
#include "standin_proc.h"

namespace openrpc {
namespace {

using kavo::testing::run_on;
using kavo_test::TempDir;
using standin::StandinProc;
using namespace std::chrono_literals;

// Members are initialized in declaration order, so dir is built before proc takes its socket path
// from dir.path.
class HttpExchange : public ::testing::Test {
 protected:
  // Posts body to /rpc on the peer's socket and blocks on io until the coroutine finishes. The
  // 2000 ms default is far above any reply time, so only a hanging peer reaches Timeout.
  std::expected<std::string, OpenRpcError> post(const std::string& body, std::chrono::milliseconds deadline = 2000ms) {
    return run_on(io, OpenRpcTransport::http_post_unix(proc.socket_path(), "/rpc", body, deadline));
  }

  TempDir dir;
  StandinProc proc{dir.path("rpc.sock")};
  asio::io_context io;
};

// Headers are lower-case and always in this order. content-length counts the body's bytes, so
// {"a":1} gives 7, and an empty body still sends 0.
TEST(HttpRequestBytes, LowerCaseHeadersInFixedOrderThenTheBody) {
  EXPECT_EQ(OpenRpcTransport::encode_http_request("/rpc", R"({"a":1})"),
            "POST /rpc HTTP/1.1\r\n"
            "content-type: application/json\r\n"
            "host: localhost\r\n"
            "content-length: 7\r\n"
            "\r\n"
            R"({"a":1})");
  EXPECT_EQ(OpenRpcTransport::encode_http_request("/rpc", ""),
            "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: 0\r\n\r\n");
}

// Two posts must make two connections. wait_until polls until both requests are recorded with
// eof_after_reply, showing the client ended its side after each reply instead of reusing the
// connection.
TEST_F(HttpExchange, PeerSeesExactlyOneRequestPerConnectionThenEndOfStream) {
  const std::string body = R"({"jsonrpc":"2.0","method":"m","params":{},"id":1})";
  proc.set_mode(StandinProc::Reply{200, "fine"});
  ASSERT_EQ(post(body), "fine");
  ASSERT_EQ(post(body), "fine");
  ASSERT_TRUE(proc.wait_until([](std::size_t, const auto& requests) {
    return requests.size() == 2 && requests[0].eof_after_reply && requests[1].eof_after_reply;
  }));
  EXPECT_EQ(proc.connections(), 2u);
  for (const auto& request : proc.requests()) {
    EXPECT_EQ(request.raw, OpenRpcTransport::encode_http_request("/rpc", body));
  }
}

// A status from 200 to 299 returns the body unchanged, even bytes that are not valid UTF-8. Any
// other status, including 300 and 302, becomes a Transport error "HTTP <code> <phrase> from
// <target>: <body>", with "<unknown status code>" where reason_phrase has none. Bad bytes in that
// body show as fffd: "a\xFF" then "b\xE2\x82" gives a, fffd, b, fffd.
TEST_F(HttpExchange, StatusDecidesBetweenBodyAndTransportError) {
  struct Case {
    StandinProc::Mode mode;
    std::expected<std::string, std::string> outcome;  // body, or the error's display text
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {StandinProc::Reply{200, ""}, ""},
      {StandinProc::Reply{201, R"({"x":1})"}, R"({"x":1})"},
      {StandinProc::Reply{299, "edge"}, "edge"},
      {StandinProc::Reply{200, "\xFF"}, "\xFF"},  // the bytes are checked later, by the call
      {StandinProc::Reply{404, "no route"}, std::unexpected("Transport error: HTTP 404 Not Found from /rpc: no route")},
      {StandinProc::Reply{599, "x"}, std::unexpected("Transport error: HTTP 599 <unknown status code> from /rpc: x")},
      {StandinProc::Reply{302, ""}, std::unexpected("Transport error: HTTP 302 Found from /rpc: ")},
      {StandinProc::Reply{500,
                          "a\xFF"
                          "b\xE2\x82"},
       std::unexpected("Transport error: HTTP 500 Internal Server Error from /rpc: a" + fffd + "b" + fffd)},
      {StandinProc::Reply{300, "r"}, std::unexpected("Transport error: HTTP 300 Multiple Choices from /rpc: r")},
  };
  for (const auto& c : cases) {
    // The same peer serves every case; set_mode changes what it sends on the next connection.
    proc.set_mode(c.mode);
    auto got = post("{}");
    if (c.outcome) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.outcome);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().kind(), OpenRpcError::Kind::Transport);
      EXPECT_EQ(got.error().display(), c.outcome.error());
    }
  }
}

// A fault in the status line or headers reports "Request failed", and a fault after the head
// reports "Failed to read response body". The size check makes sure the HTTP reader's own wording
// follows the prefix.
TEST_F(HttpExchange, BrokenRepliesFailAtTheirStep) {
  struct Case {
    StandinProc::Mode mode;
    std::string prefix;  // of the error's display text; the rest is the HTTP reader's wording
  };
  const Case cases[] = {
      {StandinProc::Close{}, "Transport error: Request failed: "},
      {StandinProc::Bytes{"garbage\r\n\r\n"}, "Transport error: Request failed: "},
      {StandinProc::Bytes{"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n"}, "Transport error: Request failed: "},
      // The body is read before the status is looked at.
      {StandinProc::Bytes{"HTTP/1.1 500 Internal Server Error\r\ncontent-length: 10\r\n\r\nabc"},
       "Transport error: Failed to read response body: "},
      {StandinProc::Bytes{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab"},
       "Transport error: Failed to read response body: "},
  };
  for (const auto& c : cases) {
    proc.set_mode(c.mode);
    auto got = post("{}");
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().kind(), OpenRpcError::Kind::Transport);
    EXPECT_TRUE(got.error().display().starts_with(c.prefix)) << got.error().display();
    EXPECT_GT(got.error().display().size(), c.prefix.size());
  }
}

// 100, 102 and 103 heads are skipped and the next reply is used, even an error status. 101 is
// taken as the final reply and, not being 2xx, fails with an empty body.
TEST_F(HttpExchange, InterimResponsesBeforeTheReplyArePassedOver) {
  struct Case {
    std::string bytes;
    std::expected<std::string, std::string> outcome;  // body, or the error's display text
  };
  const Case cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", "ok"},
      {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\ncontent-length: 4\r\n\r\ndone",
       "done"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Service Unavailable\r\ncontent-length: 4\r\n\r\nbusy",
       std::unexpected("Transport error: HTTP 503 Service Unavailable from /rpc: busy")},
      // 101 ends the exchange: it is the reply, and not a 2xx one.
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n",
       std::unexpected("Transport error: HTTP 101 Switching Protocols from /rpc: ")},
  };
  for (const auto& c : cases) {
    proc.set_mode(StandinProc::Bytes{c.bytes});
    auto got = post("{}");
    if (c.outcome) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.outcome);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().display(), c.outcome.error());
    }
  }
}

// With neither content-length nor chunked encoding, the body is whatever arrives until the peer
// closes.
TEST_F(HttpExchange, BodyWithoutLengthIsReadToEndOfStream) {
  proc.set_mode(StandinProc::Bytes{"HTTP/1.1 200 OK\r\n\r\nuntil the end"});
  EXPECT_EQ(post("{}"), "until the end");
}

// The peer reads the request and never answers. The deadline bounds the whole exchange, and its
// error names the socket path and the limit in ms. An elapsed time of at least 150 ms shows it did
// not return early, and the single recorded request shows the request was sent before the wait.
TEST_F(HttpExchange, PeerThatNeverRepliesTimesOut) {
  proc.set_mode(StandinProc::Hang{});
  const auto start = std::chrono::steady_clock::now();
  auto got = post("{}", 150ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), OpenRpcError::Kind::Timeout);
  EXPECT_EQ(got.error().display(), "Timeout: no reply from " + proc.socket_path() + " within 150 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // The stand-in saw the request, then the client leave.
  EXPECT_EQ(proc.requests().size(), 1u);
}

// The stream's timer and the exchange's reads must never run at once on two pool threads:
// when they did, a read aborted by the timer's close could complete before the timer marked
// the stream timed out, and the call failed with "Operation canceled" instead of its time-out.
TEST_F(HttpExchange, EveryExchangePastItsLimitTimesOutOnAPoolOfManyThreads) {
  proc.set_mode(StandinProc::Hang{});
  // 8 rounds of 48 exchanges, so 384 outcomes must all be "timeout".
  constexpr int kRounds = 8;
  constexpr int kAtOnce = 48;
  std::mutex mutex;
  std::map<std::string, int> outcomes;  // "timeout" for the right error, else what came back
  for (int round = 0; round < kRounds; ++round) {
    // A new pool of 8 threads each round, so exchanges and their timers are spread across threads;
    // join waits for every handler.
    asio::thread_pool pool(8);
    for (int i = 0; i < kAtOnce; ++i) {
      // Limits run from 5 to 11 ms by i % 7; for example, i = 10 gives 8 ms. Each exchange's
      // expected text names its own limit.
      const auto limit = std::chrono::milliseconds(5 + i % 7);
      const std::string timed_out =
          "Timeout: no reply from " + proc.socket_path() + " within " + std::to_string(limit.count()) + " ms";
      asio::co_spawn(pool, OpenRpcTransport::http_post_unix(proc.socket_path(), "/rpc", "{}", limit),
                     [&, timed_out](std::exception_ptr e, std::expected<std::string, OpenRpcError> got) {
                       // "timeout" only when the kind is Timeout and the text matches this
                       // exchange's limit. Otherwise the display text is kept, so any stray
                       // failure shows up as its own key in the map.
                       std::string outcome =
                           e     ? "exception"
                           : got ? "reply: " + *got
                           : got.error().kind() == OpenRpcError::Kind::Timeout && got.error().display() == timed_out
                               ? "timeout"
                               : got.error().display();
                       // Handlers finish on different pool threads, so the shared map is updated
                       // under the mutex.
                       std::lock_guard lock(mutex);
                       ++outcomes[outcome];
                     });
    }
    pool.join();
  }
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"timeout", kRounds * kAtOnce}}));
}

// A target containing a space is rejected while the request is built, before any byte reaches the
// peer. A valid target that the peer does not serve reaches it and fails with a 404 naming that
// target.
TEST_F(HttpExchange, RequestGoesToTheGivenTargetWhichMustBeAValidUri) {
  auto got = run_on(io, OpenRpcTransport::http_post_unix(proc.socket_path(), "/r pc", "{}"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Transport error: Failed to build request: invalid uri character");
  EXPECT_TRUE(proc.requests().empty());

  got = run_on(io, OpenRpcTransport::http_post_unix(proc.socket_path(), "/other", "{}"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Transport error: HTTP 404 Not Found from /other: no route");
  ASSERT_EQ(proc.requests().size(), 1u);
  EXPECT_TRUE(proc.requests()[0].head.starts_with("POST /other HTTP/1.1\r\n"));
}

// connect_unix opens one connection to check the socket and writes nothing. The transport keeps
// the path, the "/rpc" target and kDefaultDeadline. After a 50 ms wait there is still one
// connection and no request, so nothing more follows the check.
TEST(ConnectUnix, ProbeOpensOneConnectionAndSendsNothing) {
  TempDir dir;
  StandinProc proc(dir.path("rpc.sock"));
  asio::io_context io;
  auto transport = run_on(io, OpenRpcTransport::connect_unix(proc.socket_path()));
  ASSERT_TRUE(transport) << transport.error().display();
  EXPECT_EQ(transport->socket_path(), proc.socket_path());
  EXPECT_EQ(transport->rpc_path(), "/rpc");
  EXPECT_EQ(transport->deadline(), OpenRpcTransport::kDefaultDeadline);
  ASSERT_TRUE(proc.wait_until([](std::size_t connections, const auto&) { return connections == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(proc.connections(), 1u);
  EXPECT_TRUE(proc.requests().empty());
}

TEST(ConnectUnix, FailuresAreConnectionErrorsNamingThePath) {
  TempDir dir;
  // A socket file nobody listens on.
  const std::string dead = dir.path("dead.sock");
  {
    // Binding and then closing without listen leaves a socket file that refuses connections.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and at most size - 1 bytes are copied, so sun_path stays terminated.
    std::strncpy(addr.sun_path, dead.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  struct Case {
    std::string path;
    std::string error;  // the OS's text after "Failed to connect to {path}: "
  };
  // The 200-character path is longer than sun_path can hold, so the connect fails before reaching
  // any file.
  const Case cases[] = {
      {dir.path("missing.sock"), "No such file or directory"},
      {dead, "Connection refused"},
      {"/tmp/" + std::string(200, 'x'), "File name too long"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto transport = run_on(io, OpenRpcTransport::connect_unix(c.path));
    ASSERT_FALSE(transport);
    EXPECT_EQ(transport.error().kind(), OpenRpcError::Kind::Connection);
    EXPECT_EQ(transport.error().display(), "Connection error: Failed to connect to " + c.path + ": " + c.error);
  }
  // An exchange fails the same way.
  auto posted = run_on(io, OpenRpcTransport::http_post_unix(dir.path("missing.sock"), "/rpc", "{}"));
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().display(),
            "Connection error: Failed to connect to " + dir.path("missing.sock") + ": No such file or directory");
}

// A listening socket whose backlog is full; the queued connections are held until it goes.
class StoppedAccepting {
 public:
  // listen with a backlog of 0, and nothing ever accepts. Non-blocking connects queue up until one
  // fails, and full_ is true only when that failure is EAGAIN, within at most 64 tries. Each
  // descriptor is kept, the failed one too, so the destructor closes them all.
  explicit StoppedAccepting(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = address();
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 0) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      queued_.push_back(fd);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        full_ = errno == EAGAIN;
        break;
      }
    }
  }
  // Closing the queued clients and the listener, then unlinking, removes the socket file with the
  // object.
  ~StoppedAccepting() {
    for (int fd : queued_) ::close(fd);
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  bool full() const { return full_; }

 private:
  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
  }
  std::string path_;
  int listener_ = -1;
  std::vector<int> queued_;
  bool full_ = false;
};

// With the backlog full, connect_unix must fail at once with EAGAIN's text instead of waiting or
// reporting success. http_post_unix must give the same connection error.
TEST(ConnectUnix, PeerThatStoppedAcceptingRefusesAtOnceInsteadOfSeemingConnected) {
  TempDir dir;
  const std::string path = dir.path("stuck.sock");
  StoppedAccepting stuck(path);
  ASSERT_TRUE(stuck.full());
  const std::string refused = "Connection error: Failed to connect to " + path + ": Resource temporarily unavailable";
  asio::io_context io;
  auto transport = run_on(io, OpenRpcTransport::connect_unix(path));
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().display(), refused);
  auto posted = run_on(io, OpenRpcTransport::http_post_unix(path, "/rpc", "{}"));
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().display(), refused);
}

}  // namespace
}  // namespace openrpc
