// A slow tool call holds only its own exchange: with one I/O worker, a ping on a second
// connection is answered while a tools/call "embed" waits for a slow embedder daemon.
#include <poll.h>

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

  // A connection of its own for the slow call, so that its reply can be watched for without
  // reading it (a server that never answers fails the read at the connection's time-out).
  TestConnection slow(socket);
  slow.send(post(
      "/mcp",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"embed","arguments":{"texts":["slow"]}}})"));
  // Give the server time to read the call and reach the daemon; a shorter wait only weakens the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto started = std::chrono::steady_clock::now();
  TestConnection quick(socket);
  auto ping = quick.roundtrip(post("/mcp", R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  EXPECT_EQ(ping.body(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  const bool slow_answered_first = has_pending_bytes(slow.native_handle());
  auto ping_took = std::chrono::steady_clock::now() - started;

  // The slow call's reply, read in full.
  Response embed = slow.read();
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
