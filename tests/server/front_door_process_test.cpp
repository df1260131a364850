// The front door of the real kavo_embedder under hostile clients: the process survives,
// gives its memory and descriptors back, and refuses clients promptly at the descriptor
// limit instead of leaving them hanging.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostile_requests.h"
#include "http_test_client.h"
#include "kavo_server.h"
#include "launcher.h"
#include "test_files.h"
#include "unix_socket.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;

// A plain blocking connection, held as a bare descriptor that the tests keep by the hundred
// and write to from several threads.
int connect_to(const std::string& path) {
  const int fd = connect_unix(path);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// GET /health on a connection of connect_to; true when answered 200 within the time-out.
bool health_on(int fd) {
  const std::string request = get("/health");
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string reply(12, '\0');
  return ::recv(fd, reply.data(), reply.size(), MSG_WAITALL) == 12 && reply == "HTTP/1.1 200";
}

class FrontDoorProcess : public ::testing::Test {
 protected:
  void TearDown() override { server_.reset(); }

  void start_server(std::optional<rlim_t> max_open_files = std::nullopt) {
    server_ = std::make_unique<KavoServer>(server_env(root_ + "/home", daemon_.url(), root_ + "/no-proc.sock"),
                                           root_, "server", max_open_files);
    ASSERT_TRUE(server_->wait_ready()) << "the server did not start: " << server_stderr();
  }

  bool answers() {
    int fd = connect_to(socket_path_);
    if (fd < 0) return false;
    bool ok = health_on(fd);
    ::close(fd);
    return ok;
  }

  std::string server_stderr() { return read_file(root_ + "/server.err"); }

  std::size_t rss_bytes() {
    std::ifstream statm("/proc/" + std::to_string(server_->pid()) + "/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }

  std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(
        fs::directory_iterator("/proc/" + std::to_string(server_->pid()) + "/fd"), fs::directory_iterator()));
  }

  // Connections close asynchronously in the server: waits for the count to settle.
  bool descriptors_return_to(std::size_t count) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (open_descriptors() <= count) return true;
    }
    return false;
  }

  std::size_t accept_error_lines() {
    std::string text = server_stderr();
    std::size_t count = 0;
    for (std::size_t at = text.find("Unix socket accept error"); at != std::string::npos;
         at = text.find("Unix socket accept error", at + 1)) {
      ++count;
    }
    return count;
  }

  TempDir dir_{"kavo-door"};
  const std::string root_ = dir_.path().string();
  const std::string socket_path_ = socket_under(root_ + "/home");
  standin::DaemonProcess daemon_;
  std::unique_ptr<KavoServer> server_;
};

TEST_F(FrontDoorProcess, HostileTableLeavesMemoryAndDescriptorsAsTheyWere) {
  start_server();
  const std::size_t descriptors = open_descriptors();
  const std::size_t rss = rss_bytes();
  for (const auto& tc : hostile_cases()) {
    run_hostile_case(socket_path_, tc);
    ASSERT_TRUE(answers()) << tc.name << ": " << server_stderr();
  }
  EXPECT_TRUE(server_->running());
  EXPECT_TRUE(descriptors_return_to(descriptors)) << open_descriptors() << " open, " << descriptors << " before";
  EXPECT_LT(rss_bytes(), rss + 64 * kMiB) << "RSS from " << rss / kMiB << " to " << rss_bytes() / kMiB << " MiB";
}

// Each connection sends an 8 MiB body that no route reads and leaves its reply unread;
// the bodies are dropped as they arrive, so the connections cost little memory.
TEST_F(FrontDoorProcess, DiscardedBodiesAreNotKeptByIdleConnections) {
  constexpr std::size_t kConnections = 500;
  constexpr std::size_t kThreads = 8;
  start_server();
  const std::size_t rss = rss_bytes();
  const std::vector<Piece> request{
      {"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(8 * kMiB) + "\r\n\r\n"},
      {std::string(kMiB, 'b'), 8}};

  std::vector<int> held(kConnections, -1);
  std::atomic<std::size_t> complete{0};
  std::vector<std::thread> senders;
  for (std::size_t t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (std::size_t i = t; i < kConnections; i += kThreads) {
        held[i] = connect_to(socket_path_);
        if (held[i] >= 0 && send_pieces(held[i], request) == 8 * kMiB + request[0].bytes.size()) ++complete;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(complete.load(), kConnections);
  EXPECT_TRUE(answers()) << server_stderr();
  EXPECT_LT(rss_bytes(), rss + 64 * kMiB) << "RSS from " << rss / kMiB << " to " << rss_bytes() / kMiB << " MiB";

  // Each connection holds its reply, unread.
  std::string reply(12, '\0');
  EXPECT_EQ(::recv(held.back(), reply.data(), reply.size(), MSG_WAITALL), 12);
  EXPECT_EQ(reply, "HTTP/1.1 200");
  for (int fd : held) ::close(fd);
}

// After a large head a connection's read buffer goes back to its starting size, so idle
// connections that each sent one do not keep it.
TEST_F(FrontDoorProcess, LargeHeadsLeaveNoBufferBehind) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory resident in its quarantine (256 MiB), so the RSS
  // shows the sanitizer, not the buffers this test is about.
  GTEST_SKIP() << "RSS is not meaningful under AddressSanitizer";
#endif
  constexpr std::size_t kConnections = 500;
  start_server();
  const std::size_t rss = rss_bytes();
  const std::string request = head_of_size(360'000);
  std::vector<int> held;
  for (std::size_t i = 0; i < kConnections; ++i) {
    int fd = connect_to(socket_path_);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_EQ(send_pieces(fd, {{request}}), request.size());
    std::string reply(12, '\0');
    ASSERT_EQ(::recv(fd, reply.data(), reply.size(), MSG_WAITALL), 12);
    EXPECT_EQ(reply, "HTTP/1.1 200");
  }
  EXPECT_LT(rss_bytes(), rss + 64 * kMiB) << "RSS from " << rss / kMiB << " to " << rss_bytes() / kMiB << " MiB";
  for (int fd : held) ::close(fd);
}

// With the descriptor limit lowered, clients beyond it see their connection closed at
// once, the error is logged at most once a second, and serving resumes as soon as a
// holder goes away.
TEST_F(FrontDoorProcess, AtTheDescriptorLimitClientsAreRefusedPromptly) {
  constexpr rlim_t kMaxOpenFiles = 64;
  start_server(kMaxOpenFiles);

  // Served connections, held open, until the server has no descriptor left.
  std::vector<int> holders;
  bool refused = false;
  while (holders.size() < kMaxOpenFiles && !refused) {
    int fd = connect_to(socket_path_);
    ASSERT_GE(fd, 0);
    if (health_on(fd)) {
      holders.push_back(fd);
    } else {
      ::close(fd);
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << holders.size() << " connections were all served";

  const std::size_t errors_before = accept_error_lines();
  const auto started = Clock::now();
  std::size_t refusals = 0;
  while (Clock::now() - started < 2500ms) {
    int fd = connect_to(socket_path_);
    ASSERT_GE(fd, 0);
    const auto connected = Clock::now();
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0) << "a client beyond the limit was served";
    EXPECT_LT(Clock::now() - connected, 1s) << "a client beyond the limit was left waiting";
    ::close(fd);
    ++refusals;
    std::this_thread::sleep_for(50ms);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  EXPECT_GT(refusals, 10u);
  EXPECT_LE(accept_error_lines() - errors_before, static_cast<std::size_t>(elapsed) + 2) << server_stderr();
  EXPECT_NE(server_stderr().find("Unix socket accept error: Too many open files (os error 24)"), std::string::npos);

  ::close(holders.back());
  holders.pop_back();
  bool served = false;
  for (auto until = Clock::now() + 5s; Clock::now() < until && !served; std::this_thread::sleep_for(20ms)) {
    served = answers();
  }
  EXPECT_TRUE(served) << server_stderr();
  EXPECT_TRUE(server_->running());
  for (int fd : holders) ::close(fd);
}

}  // namespace
}  // namespace kavo::testing
