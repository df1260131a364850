// The test client's waits are bounded: a peer that accepts and then stalls (silent, half a
// reply, or not reading) fails the call at the connection's time-out instead of hanging it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "http_test_client.h"
#include "test_files.h"
#include "unix_socket.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far above the time-outs below: passing it means a call waited without bound.
constexpr auto kHang = 10s;

// A Unix socket peer that accepts one connection, writes `reply`, then neither reads nor
// closes until it goes (or, with close_after_reply, reads the request's head first, so that
// the client's send cannot meet a closed socket, and closes at once after the reply).
class StallingPeer {
 public:
  explicit StallingPeer(std::string reply, bool close_after_reply = false) {
    const sockaddr_un addr = unix_address(path_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
    thread_ = std::thread([this, reply = std::move(reply), close_after_reply] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // A small receive buffer, so that a large send fills it soon.
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      if (close_after_reply) {
        const timeval bound{.tv_sec = std::chrono::seconds(kHang).count(), .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
      }
      if (!reply.empty()) (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (!close_after_reply) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return stopping_; });
      }
      ::close(fd);
    });
  }
  ~StallingPeer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    done_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  StallingPeer(const StallingPeer&) = delete;
  StallingPeer& operator=(const StallingPeer&) = delete;

  const std::string& path() const { return path_; }

 private:
  TempDir dir_{"kavo-client"};
  std::string path_ = (dir_ / "peer.sock").string();
  int listener_ = -1;
  std::mutex mutex_;
  std::condition_variable done_;
  bool stopping_ = false;
  std::thread thread_;
};

TEST(TestConnectionTimeOut, EveryWaitOnAStalledPeerEndsAtTheTimeOut) {
  struct Case {
    const char* name;
    std::string reply;  // what the peer writes before it stalls
  };
  const Case cases[] = {
      {"silent", ""},
      {"half a head", "HTTP/1.1 200 OK\r\nContent-"},
      {"head without its body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StallingPeer peer(tc.reply);
    TestConnection c(peer.path(), 200ms);
    c.send(get("/health"));
    auto started = Clock::now();
    EXPECT_FALSE(c.try_read().has_value());
    EXPECT_LT(Clock::now() - started, kHang);
    started = Clock::now();
    EXPECT_ANY_THROW(c.read());
    EXPECT_LT(Clock::now() - started, kHang);
    started = Clock::now();
    EXPECT_FALSE(c.closed_by_peer()) << "a silent peer is not a closed one";
    EXPECT_LT(Clock::now() - started, kHang);
  }
}

TEST(TestConnectionTimeOut, ASendToAPeerThatDoesNotReadEndsAtTheTimeOut) {
  StallingPeer peer("");
  TestConnection c(peer.path(), 200ms);
  const std::string body(64 << 20, 'x');  // far beyond what the socket buffers hold
  auto started = Clock::now();
  EXPECT_ANY_THROW(c.send(post("/rpc", body)));
  EXPECT_LT(Clock::now() - started, kHang);
  started = Clock::now();
  c.send_unchecked(body);
  EXPECT_LT(Clock::now() - started, kHang);
  EXPECT_FALSE(c.try_roundtrip(body).has_value());
}

TEST(TestConnectionTimeOut, AReplyAndACloseAreStillReadInFull) {
  StallingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokTRAILING", true);
  TestConnection c(peer.path(), 5s);
  const auto reply = c.roundtrip(get("/health"));
  EXPECT_EQ(reply.result_int(), 200);
  EXPECT_EQ(reply.body(), "ok");
  EXPECT_EQ(c.read_until_close(), "TRAILING");
  EXPECT_TRUE(c.closed_by_peer());
}

}  // namespace
}  // namespace kavo::testing
