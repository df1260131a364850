// The front door under hostile input, through the real connection code and routes: each
// case on a connection of its own, each followed by GET /health on a new connection.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "hostile_requests.h"
#include "http_test_client.h"
#include "in_process_server.h"
#include "server/routes.h"
#include "test_state.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;

class FrontDoor : public ::testing::Test {
 protected:
  void expect_alive() {
    TestConnection c(server.path());
    auto res = c.try_roundtrip(get("/health"));
    ASSERT_TRUE(res.has_value()) << "the server stopped answering";
    EXPECT_EQ(res->result_int(), 200);
  }

  InProcessServer server{server::build_routes(test_state())};
};

TEST_F(FrontDoor, HostileInputsTable) {
  for (const auto& tc : hostile_cases()) {
    run_hostile_case(server.path(), tc);
    expect_alive();
  }
}

// The 415 comes as soon as the head is in, before any of the body is sent; the body is
// then dropped and the connection goes on.
TEST_F(FrontDoor, UnsupportedMediaTypeIsAnsweredBeforeTheBody) {
  for (std::string_view content_type : {"", "text/plain"}) {
    SCOPED_TRACE(content_type);
    TestConnection c(server.path());
    std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n";
    if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
    c.send(head + "\r\n");
    auto res = c.try_read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 415);
    EXPECT_EQ(res->body(), "Expected request with `Content-Type: application/json`");
    c.send(std::string(100'000, 'x'));
    auto next = c.try_roundtrip(get("/health"));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->result_int(), 200);
  }
  expect_alive();
}

// A peer that stops sending (half-close) still gets its reply; one that goes away in the
// middle of a head or a body ends only its own connection.
TEST_F(FrontDoor, HalfClosedAndVanishingPeers) {
  {
    TestConnection c(server.path());
    c.send(get("/health"));
    ::shutdown(c.native_handle(), SHUT_WR);
    auto res = c.try_read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_TRUE(c.closed_by_peer());
  }
  const std::string partial[] = {
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Long: aaaa",
      post("/rpc", std::string(1000, ' ')).substr(0, 400),
      "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab",
  };
  for (const auto& bytes : partial) {
    {
      TestConnection c(server.path());
      c.send(bytes);
      std::this_thread::sleep_for(20ms);
    }  // closed with the request unfinished
    expect_alive();
  }
  {
    // Closed with the reply unread and more requests queued.
    TestConnection c(server.path());
    std::string many;
    for (int i = 0; i < 50; ++i) many += get("/openrpc.json");
    c.send(many);
  }
  expect_alive();
}

// After a large head the connection still serves small requests in order.
TEST_F(FrontDoor, PipelinedRequestsAfterALargeHead) {
  TestConnection c(server.path());
  c.send(head_of_size(400'000) + get("/health") + post("/rpc", R"({"jsonrpc":"2.0","id":7,"method":"x"})"));
  for (unsigned expected : {200u, 200u, 200u}) {
    auto res = c.try_read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), expected);
  }
}

// Whatever a route throws ends its own connection only.
TEST(ConnectionEdge, AThrowingRouteEndsOnlyItsConnection) {
  auto router = std::make_shared<server::Router>();
  router->add(http::verb::get, "/throw",
              [](const server::RequestHead&, server::RequestBody&) -> asio::awaitable<server::Reply> {
                throw std::length_error("field value too large");
                co_return server::Reply::empty(http::status::ok);
              });
  router->add(http::verb::get, "/health",
              [](const server::RequestHead&, server::RequestBody&) -> asio::awaitable<server::Reply> {
                co_return server::Reply::empty(http::status::ok);
              });
  InProcessServer server(router);
  TestConnection other(server.path());
  ASSERT_EQ(other.try_roundtrip(get("/health"))->result_int(), 200);
  for (int i = 0; i < 3; ++i) {
    TestConnection c(server.path());
    c.send(get("/throw"));
    EXPECT_TRUE(c.closed_by_peer());
  }
  auto res = other.try_roundtrip(get("/health"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result_int(), 200);
}

}  // namespace
}  // namespace kavo::testing
