#include "http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <variant>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "coroutine_run.h"
#include "standin_process.h"

namespace kavo::http {
namespace {

namespace asio = boost::asio;
using kavo::testing::ClosedPort;
using kavo::testing::run_sync;
using kavo::testing::StandinEmbedderd;
using kavo::testing::TempFile;
using nlohmann::json;

// Turns a failed create into a thrown runtime_error carrying its message; the default
// ProxySettings names no proxy, so requests go direct.
std::shared_ptr<HttpClient> make_client(ProxySettings proxy = {}) {
  auto client = HttpClient::create({.proxy = std::move(proxy)});
  if (!client) throw std::runtime_error(client.error());
  return *client;
}

// Fills in only the URL, leaving method, body, limits and callbacks at their defaults.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, GetsStatusReasonAndBody) {
  StandinEmbedderd daemon;
  auto client = make_client();
  Result r = run_sync(client->send(get(daemon.url() + "/health")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, R"({"status":"ok"})");
  EXPECT_TRUE(r->body_read);

  // A 404 still yields a truthy Result, because it is a reply rather than a transport failure.
  Result missing = run_sync(client->send(get(daemon.url() + "/nowhere")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");
}

TEST(HttpClient, PostsTheBodyBytesWithTheContentType) {
  TempFile record("http_post");
  StandinEmbedderd daemon({"--record", record.path()});
  auto client = make_client();
  // Large enough that curl would otherwise ask for "100 Continue" first.
  std::string body = R"({"big":")" + std::string(2 << 20, 'x') + R"("})";
  // The body is 2,097,152 'x' characters plus the 10-byte JSON wrapper, and the record must hold
  // it byte for byte.
  Request r;
  r.method = "POST";
  r.url = daemon.url() + "/rpc";
  r.body = body;
  r.content_type = "application/json";
  Result result = run_sync(client->send(std::move(r)));
  ASSERT_TRUE(result) << result.error().message;
  // The daemon writes one JSON line per request it receives, so exactly one line also shows the
  // POST was sent once.
  auto lines = record.lines();
  ASSERT_EQ(lines.size(), 1u);
  json seen = json::parse(lines[0]);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["target"], "/rpc");
  EXPECT_EQ(seen["content_type"], "application/json");
  EXPECT_EQ(seen["body"], body);
}

TEST(HttpClient, StopsAfterTheHeadWhenTheBodyIsNotWanted) {
  // --fail-health 1 makes only the first health probe answer 503; the second gets the normal 200
  // reply.
  StandinEmbedderd daemon({"--fail-health", "1", "--fail-status", "503"});
  auto client = make_client();
  std::vector<int> asked;
  auto probe = [&] {
    Request r = get(daemon.url() + "/health");
    // The callback gets the status once the head has arrived; returning false ends the transfer
    // without reading the body, leaving body_read false and body empty.
    r.wants_body = [&](int status) {
      asked.push_back(status);
      return status < 400;
    };
    return run_sync(client->send(std::move(r)));
  };
  Result refused = probe();
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 503);
  EXPECT_FALSE(refused->body_read);
  EXPECT_EQ(refused->body, "");
  Result ok = probe();
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(ok->body_read);
  EXPECT_EQ(ok->body, R"({"status":"ok"})");
  EXPECT_EQ(asked, (std::vector<int>{503, 200}));
}

TEST(HttpClient, BodiesBeyondTheRequestsLimitFailTheTransfer) {
  const std::size_t padding = 3 << 20;  // arrives in many pieces
  // With --rpc-body "{}" and --pad-reply, the /rpc reply is "{}" followed by padding spaces,
  // 3,145,730 bytes in all, so a limit of padding + 2 just fits and padding + 1 just fails.
  StandinEmbedderd daemon({"--pad-reply", std::to_string(padding), "--rpc-body", "{}"});
  // Answers its first 100 health probes with 503, giving a reply whose body is never read.
  StandinEmbedderd refusing({"--fail-health", "100", "--fail-status", "503"});
  auto client = make_client();
  const std::string health = R"({"status":"ok"})";
  auto post = [&](std::size_t limit) {
    Request r;
    r.method = "POST";
    r.url = daemon.url() + "/rpc";
    r.body = "{}";
    r.body_limit = limit;
    return r;
  };
  auto get_limited = [&](const std::string& url, std::size_t limit, bool wanted = true) {
    Request r = get(url);
    r.body_limit = limit;
    if (!wanted) r.wants_body = [](int) { return false; };
    return r;
  };
  struct Case {
    Request request;
    std::size_t body_size;  // 0: the transfer fails for its size
  };
  // npos marks a success whose body must come back empty; the health cases show the limit is
  // inclusive, the 15-byte body passing a limit of 15 but not 14 or 0.
  Case cases[] = {
      {get_limited(daemon.url() + "/health", health.size()), health.size()},
      {get_limited(daemon.url() + "/health", health.size() - 1), 0},
      {get_limited(daemon.url() + "/health", 0), 0},
      {post(padding + 2), padding + 2},
      {post(padding + 1), 0},
      {post(1024), 0},
      {post(Request::kDefaultBodyLimit), padding + 2},
      // A body that is not read is not measured, nor is an empty one.
      {get_limited(refusing.url() + "/health", 1, false), std::string::npos},
      {get_limited(daemon.url() + "/nowhere", 0), std::string::npos},
  };
  for (int round = 0; round < 2; ++round) {  // a failed transfer leaves the client sound
    for (const Case& c : cases) {
      const std::string url = c.request.url;
      const std::size_t limit = c.request.body_limit;
      Result r = run_sync(client->send(c.request));
      if (c.body_size == 0) {
        ASSERT_FALSE(r) << url << " limit " << limit;
        EXPECT_EQ(r.error().message, "error sending request for url (" + url + "): the reply body is larger than " +
                                         std::to_string(limit) + " bytes");
      } else {
        ASSERT_TRUE(r) << url << " limit " << limit << ": " << r.error().message;
        EXPECT_EQ(r->body.size(), c.body_size == std::string::npos ? 0 : c.body_size) << url;
      }
    }
  }
}

TEST(HttpClient, TransportFailuresNameTheUrl) {
  ClosedPort closed;
  auto client = make_client();
  // A refused connection, an empty URL, a path with no host, an unsupported scheme, a scheme with
  // no host and a host with no scheme; each must fail with the URL quoted exactly as given.
  const std::string urls[] = {closed.url() + "/health", "",        "/health",
                              "ftp://127.0.0.1/health", "http://", "127.0.0.1:8092/health"};
  for (const auto& url : urls) {
    Result r = run_sync(client->send(get(url)));
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().message.starts_with("error sending request for url (" + url + "): ")) << r.error().message;
  }
}

TEST(HttpClient, PerRequestTimeoutOverridesTheClientsOwn) {
  StandinEmbedderd daemon({"--delay-ms", "2000"});
  auto client = make_client();
  Request r = get(daemon.url() + "/health");
  // The daemon holds its reply for 2 s, so the 200 ms per-request timeout fires well before the
  // reply would come.
  r.timeout = std::chrono::milliseconds(200);
  Result result = run_sync(client->send(std::move(r)));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
}

TEST(HttpClient, ProxySettingsRouteThroughTheProxyUnlessExempt) {
  TempFile record("http_proxy");
  StandinEmbedderd proxy({"--record", record.path()});
  ClosedPort origin;  // reachable only through the proxy
  // Only .http is set and the URL is http, so the proxy daemon receives the request and answers it
  // with its own 200.
  Result via = run_sync(make_client({.http = proxy.url()})->send(get(origin.url() + "/health")));
  ASSERT_TRUE(via) << via.error().message;
  EXPECT_EQ(via->status, 200);
  auto lines = record.lines();
  ASSERT_EQ(lines.size(), 1u);
  // A forward proxy is sent the absolute URL as the request target, not just the path.
  EXPECT_EQ(json::parse(lines[0])["target"], origin.url() + "/health");

  Result direct =
      run_sync(make_client({.http = proxy.url(), .no_proxy = "127.0.0.1"})->send(get(origin.url() + "/health")));
  EXPECT_FALSE(direct);
  EXPECT_EQ(record.lines().size(), 1u);
}

TEST(HttpClient, ConcurrentRequestsFromManyThreadsAllComplete) {
  StandinEmbedderd daemon({"--delay-ms", "20"});
  auto client = make_client();
  // Four threads run 64 coroutines sharing one client; join returns once the pool has no work
  // left, after which ok can be read.
  asio::thread_pool pool(4);
  std::atomic<int> ok{0};
  constexpr int kRequests = 64;
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          Result r = co_await client->send(get(daemon.url() + "/health"));
          if (r && r->status == 200) ++ok;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(ok.load(), kRequests);
}

TEST(HttpClient, CancellingTheAwaitDropsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  StandinEmbedderd daemon({"--delay-ms", "10000"});
  auto client = make_client();
  auto started = std::chrono::steady_clock::now();
  auto winner = run_sync([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    // The || operator waits for the first of the two to finish and cancels the other; the
    // variant's index is 0 if send won and 1 if the timer won.
    auto v = co_await (client->send(get(daemon.url() + "/health")) || timer.async_wait(asio::use_awaitable));
    co_return v.index();
  }());
  EXPECT_EQ(winner, 1u);
  // Without cancellation the race would wait for the daemon's ten-second reply.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(HttpClient, DestroyingTheClientFailsPendingTransfers) {
  StandinEmbedderd daemon({"--delay-ms", "10000"});
  auto client = make_client();
  asio::io_context io;
  std::optional<Result> seen;
  // The handler is bound to io, so it runs on this thread inside io.run, after the client has been
  // released; the 50 ms sleep lets the transfer get under way against the daemon's 10 s delay
  // first.
  client->async_send(get(daemon.url() + "/health"), asio::bind_executor(io, [&](Result r) { seen = std::move(r); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.reset();
  io.run();
  ASSERT_TRUE(seen);
  ASSERT_FALSE(*seen);
  EXPECT_NE(seen->error().message.find("shut down"), std::string::npos) << seen->error().message;
}

}  // namespace
}  // namespace kavo::http
