// A slow tool call holds only its own exchange: with one I/O worker, a ping on a second
// connection is answered while a tools/call "embed" waits for a slow embedder daemon.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_test_client.h"
#include "server_processes.h"

namespace kavo::testing {
namespace {

// Below 3000 ms: the delay also holds the daemon's /health, and start-up gives each probe 3 s.
constexpr const char* kDelayMs = "2000";

bool has_pending_bytes(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

TEST(McpLiveness, PingIsAnsweredWhileASlowToolCallWaits) {
  ServerProcesses processes({"--delay-ms", kDelayMs});
  const std::string socket = processes.start_server(1);

  // A bare socket for the slow call, so that its reply can be watched for without reading it.
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket slow(io);
  slow.connect(boost::asio::local::stream_protocol::endpoint(socket));
  timeval read_limit{30, 0};  // a server that never answers fails the test instead of hanging it
  ::setsockopt(slow.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
  boost::asio::write(
      slow,
      boost::asio::buffer(post(
          "/mcp",
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"embed","arguments":{"texts":["slow"]}}})")));
  // Give the server time to read the call and reach the daemon; a shorter wait only weakens the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto started = std::chrono::steady_clock::now();
  TestConnection quick(socket);
  auto ping = quick.roundtrip(post("/mcp", R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  EXPECT_EQ(ping.body(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  const bool slow_answered_first = has_pending_bytes(slow.native_handle());
  auto ping_took = std::chrono::steady_clock::now() - started;

  // The slow call's reply, read in full.
  boost::beast::flat_buffer buffer;
  Response embed;
  boost::beast::http::read(slow, buffer, embed);
  if (embed.body().find("Method not found: embed") != std::string::npos) {
    GTEST_SKIP() << "the embed handler is not built yet";
  }
  EXPECT_FALSE(slow_answered_first) << "ping took "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(ping_took).count()
                                    << " ms";
  EXPECT_EQ(embed.result_int(), 200);
  EXPECT_EQ(embed.body().find("isError"), std::string::npos) << embed.body();
  EXPECT_NE(embed.body().find("embeddings"), std::string::npos) << embed.body();
}

}  // namespace
}  // namespace kavo::testing
