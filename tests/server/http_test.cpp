// Routes, CORS, the fixed documents and the connection rules, over a real Unix socket.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_test_client.h"
#include "in_process_server.h"
#include "server/router.h"
#include "server/routes.h"
#include "server/static_docs.h"
#include "state.h"
#include "test_state.h"

namespace kavo::testing {
namespace {

using server::Reply;
using server::RequestBody;
using server::RequestHead;
using server::Router;
namespace http = boost::beast::http;

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

std::shared_ptr<const Router> service_routes() {
  return server::build_routes(test_state());
}

// A route that reads at most 16 body bytes and echoes them, and one that never reads its body.
std::shared_ptr<const Router> body_routes() {
  auto router = std::make_shared<Router>();
  router->add(http::verb::post, "/echo", [](const RequestHead&, RequestBody& body) -> asio::awaitable<Reply> {
    auto text = co_await body.read(16);
    if (!text) {
      co_return Reply::owned(text.error().kind == server::BodyError::Kind::TooLarge ? http::status::payload_too_large
                                                                                   : http::status::bad_request,
                             "text/plain", text.error().message);
    }
    co_return Reply::owned(http::status::ok, "text/plain", *text);
  });
  router->add(http::verb::post, "/ignore", [](const RequestHead&, RequestBody&) -> asio::awaitable<Reply> {
    co_return Reply::owned(http::status::unsupported_media_type, "text/plain", "no");
  });
  return router;
}

class ServiceRoutes : public ::testing::Test {
 protected:
  InProcessServer server{service_routes()};
};

TEST_F(ServiceRoutes, HealthIsTheFixedObjectWithCors) {
  TestConnection c(server.path());
  auto res = c.roundtrip(get("/health"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), R"({"service":"kavo_embedder","status":"ok","version":"0.5.0"})");
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(res[http::field::vary], kVary);
}

TEST_F(ServiceRoutes, FixedDocumentsAreServedAsStored) {
  struct Case {
    const char* target;
    std::string_view body;
    const char* content_type;
  };
  const Case cases[] = {
      {"/.well-known/kavoservice.json", server::service_descriptor(), "application/json"},
      {"/openrpc.json", server::openrpc_document(), "application/json"},
      {"/favicon.svg", server::favicon_svg(), "image/svg+xml"},
  };
  TestConnection c(server.path());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto res = c.roundtrip(get(tc.target));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), tc.body);
    EXPECT_EQ(res[http::field::content_type], tc.content_type);
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
  }
}

TEST_F(ServiceRoutes, HeadAnswersLikeGetWithoutBody) {
  TestConnection c(server.path());
  c.send(get("/health", "HEAD"));
  auto res = c.read(/*head_request=*/true);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_length], "59");
  EXPECT_TRUE(res.body().empty());
  // The connection stays in sync.
  EXPECT_EQ(c.roundtrip(get("/health")).result_int(), 200);
}

TEST_F(ServiceRoutes, UnroutedRequestsTable) {
  struct Case {
    std::string request;
    unsigned status;
    const char* allow;  // nullptr: no Allow header
  };
  const Case cases[] = {
      {get("/nothing"), 404, nullptr},
      {post("/rpc/", "{}"), 404, nullptr},
      {get("/Health"), 404, nullptr},
      {get("/rpc"), 405, "POST"},
      {get("/"), 405, "POST"},
      {get("/mcp"), 405, "POST"},
      {post("/health", "{}"), 405, "GET,HEAD"},
      {get("/health", "DELETE"), 405, "GET,HEAD"},
      {post("/openrpc.json", ""), 405, "GET,HEAD"},
  };
  TestConnection c(server.path());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    auto res = c.roundtrip(tc.request);
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_TRUE(res.body().empty());
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(res[http::field::vary], kVary);
    if (tc.allow) {
      EXPECT_EQ(res[http::field::allow], tc.allow);
    } else {
      EXPECT_EQ(res.count(http::field::allow), 0u);
    }
  }
}

TEST_F(ServiceRoutes, QueryStringPlaysNoPartInMatching) {
  TestConnection c(server.path());
  EXPECT_EQ(c.roundtrip(get("/health?verbose=1")).result_int(), 200);
}

TEST_F(ServiceRoutes, OptionsIsAPreflightOnEveryPath) {
  TestConnection c(server.path());
  for (const char* target : {"/rpc", "/health", "/nothing", "/mcp"}) {
    SCOPED_TRACE(target);
    auto res = c.roundtrip(get(target, "OPTIONS",
                               "Origin: http://example.test\r\nAccess-Control-Request-Method: POST\r\n"));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.body().empty());
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(res[http::field::access_control_allow_methods], "*");
    EXPECT_EQ(res[http::field::access_control_allow_headers], "*");
    EXPECT_EQ(res[http::field::vary], kVary);
    EXPECT_EQ(res.count(http::field::access_control_allow_credentials), 0u);
    EXPECT_EQ(res.count(http::field::access_control_max_age), 0u);
  }
}

TEST_F(ServiceRoutes, OriginIsNeverEchoed) {
  TestConnection c(server.path());
  auto res = c.roundtrip(get("/health", "GET", "Origin: http://evil.test\r\n"));
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(res.count(http::field::access_control_allow_credentials), 0u);
}

TEST(FixedDocuments, SizesAndShapes) {
  EXPECT_EQ(server::service_descriptor().size(), 295u);
  EXPECT_EQ(server::favicon_svg().size(), 477u);
  auto descriptor = nlohmann::json::parse(server::service_descriptor());
  EXPECT_EQ(descriptor["name"], "kavo_embedder");
  EXPECT_EQ(descriptor["version"], "0.4.0");
  EXPECT_TRUE(server::favicon_svg().starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\""));
  EXPECT_TRUE(server::favicon_svg().ends_with("</svg>\n"));
  EXPECT_NE(server::favicon_svg().find("fill=\"#0d6efd\""), std::string_view::npos);
}

TEST(FixedDocuments, OpenRpcListsThe35MethodsInOrderWithTheirSummaries) {
  const std::pair<const char*, const char*> expected[] = {
      {"info", "Get server configuration and quality level info"},
      {"health", "Check server health status"},
      {"stats", "Get statistics for a namespace"},
      {"namespace.list", "List all namespaces"},
      {"namespace.create", "Create a new namespace"},
      {"namespace.delete", "Delete a namespace and all its data"},
      {"namespace.stats", "Get statistics for a specific namespace"},
      {"embed", "Generate embeddings for texts using server's configured model"},
      {"index.add", "Add documents to a namespace's index"},
      {"index.get", "Get a document text by ID from a namespace"},
      {"index.delete", "Delete a document by ID from a namespace"},
      {"index.count", "Get document count in a namespace"},
      {"index.clear", "Clear all documents from a namespace"},
      {"index.delete_db", "Delete the database file and clear all in-memory data for a namespace"},
      {"cache.stats", "Get embedding cache statistics"},
      {"cache.clear", "Clear all cached embeddings"},
      {"search", "Search for similar documents in a namespace"},
      {"rerank", "Rerank documents by query relevance using cross-encoder model"},
      {"corpus.download", "Download TriviaQA dataset and store Q&A pairs in corpus database"},
      {"corpus.stats", "Get corpus database statistics"},
      {"corpus.load", "Load Q&A pairs from corpus into a namespace"},
      {"corpus.load_batch", "Load a batch of documents from corpus into a namespace"},
      {"corpus.benchmark", "Run search benchmark on a namespace"},
      {"vectors.add", "Store pre-computed vectors with IDs and optional text"},
      {"vectors.get", "Get a vector and optional text by ID"},
      {"vectors.search", "Search using a raw f32 vector (no embedding step)"},
      {"vectors.delete", "Delete a vector by ID"},
      {"kvs.set", "Set a key-value pair in namespace KVS"},
      {"kvs.get", "Get a value from namespace KVS"},
      {"kvs.delete", "Delete a key from namespace KVS"},
      {"kvs.list", "List all keys in namespace KVS"},
      {"kvs.clear", "Clear all keys from namespace KVS"},
      {"logs.get", "Retrieve operation logs with optional filters"},
      {"logs.clear", "Clear all operation logs"},
      {"logs.stream", "Get logs since a specific log ID (for streaming)"},
  };
  std::string_view text = server::openrpc_document();
  ASSERT_TRUE(text.ends_with("}\n"));
  auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(doc["openrpc"], "1.2.6");
  EXPECT_EQ(doc["info"]["title"], "Kavo Embedder Server API");
  EXPECT_EQ(doc["info"]["version"], "0.4.0");
  EXPECT_EQ(doc["info"]["license"]["name"], "MIT");
  EXPECT_EQ(doc["servers"][0]["url"], "unix:///home/user/kavo/var/sockets/kavo_embedder/rpc.sock");
  const auto& methods = doc["methods"];
  ASSERT_EQ(methods.size(), std::size(expected));
  const std::set<std::string> described = {"namespace.delete", "index.delete_db", "cache.clear", "search",
                                           "rerank", "corpus.download", "corpus.load"};
  for (std::size_t i = 0; i < methods.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(methods[i]["name"], expected[i].first);
    EXPECT_EQ(methods[i]["summary"], expected[i].second);
    EXPECT_EQ(methods[i].contains("description"), described.count(expected[i].first) == 1);
    ASSERT_TRUE(methods[i]["params"].is_array());
    for (const auto& param : methods[i]["params"]) {
      EXPECT_TRUE(param["required"].is_boolean());
      EXPECT_TRUE(param["schema"].contains("type"));
    }
    EXPECT_TRUE(methods[i]["result"].contains("schema"));
  }
  EXPECT_EQ(methods[16]["params"][3]["name"], "use_reranker");
  EXPECT_EQ(methods[9]["params"][0].contains("description"), false);  // index.get id
}

class BodyRoutes : public ::testing::Test {
 protected:
  InProcessServer server{body_routes()};
};

TEST_F(BodyRoutes, RequestsOnOneConnectionAreServedInOrder) {
  TestConnection c(server.path());
  // Pipelined: both requests are sent before any reply is read.
  c.send(post("/echo", "first") + post("/echo", "second"));
  EXPECT_EQ(c.read().body(), "first");
  EXPECT_EQ(c.read().body(), "second");
}

TEST_F(BodyRoutes, ChunkedBodyIsCollected) {
  TestConnection c(server.path());
  auto res = c.roundtrip(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(res.body(), "abcde");
}

TEST_F(BodyRoutes, BodyOverTheLimit) {
  TestConnection c(server.path());
  EXPECT_EQ(c.roundtrip(post("/echo", std::string(16, 'x'))).body(), std::string(16, 'x'));
  // Announced too long: rejected unread, then discarded; the connection goes on.
  auto announced = c.roundtrip(post("/echo", std::string(17, 'x')));
  EXPECT_EQ(announced.result_int(), 413);
  EXPECT_EQ(announced.body(), "length limit exceeded");
  EXPECT_TRUE(announced.keep_alive());
  EXPECT_EQ(c.roundtrip(post("/echo", "more")).body(), "more");

  // Found too long while reading chunks: the connection closes after the reply.
  TestConnection chunked(server.path());
  auto res = chunked.roundtrip(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n") +
                               std::string(17, 'y') + "\r\n0\r\n\r\n");
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(chunked.closed_by_peer());
}

TEST_F(BodyRoutes, UndiscardableBodyClosesTheConnection) {
  TestConnection c(server.path());
  std::string head = "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(server::kMaxDiscardedBody + 1) + "\r\n\r\n";
  c.send(head);
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 415);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(BodyRoutes, UnreadBodyIsDiscardedAndKeepAliveStaysInSync) {
  TestConnection c(server.path());
  auto res = c.roundtrip(post("/ignore", "{\"x\":1}"));
  EXPECT_EQ(res.result_int(), 415);
  EXPECT_TRUE(res.keep_alive());
  EXPECT_EQ(c.roundtrip(post("/echo", "next")).body(), "next");
}

TEST_F(BodyRoutes, ExpectContinueIsAnsweredWhenTheBodyIsWanted) {
  TestConnection c(server.path());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto interim = c.read();
  EXPECT_EQ(interim.result_int(), 100);
  c.send("body");
  EXPECT_EQ(c.read().body(), "body");
}

TEST_F(BodyRoutes, EarlyReplyToExpectContinueClosesTheConnection) {
  TestConnection c(server.path());
  c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 415);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(BodyRoutes, Http10WithoutKeepAliveIsClosedAfterTheReply) {
  TestConnection c(server.path());
  auto res = c.roundtrip("POST /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(res.body(), "hi");
  EXPECT_EQ(res.version(), 10);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(BodyRoutes, IdleConnectionStaysOpen) {
  TestConnection c(server.path());
  EXPECT_EQ(c.roundtrip(post("/echo", "a")).body(), "a");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(c.roundtrip(post("/echo", "b")).body(), "b");
}

// Heads the HTTP layer answers itself, before any route, then closes.
TEST_F(ServiceRoutes, AutomaticRepliesTable) {
  std::string many_fields = "GET /health HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";  // plus Host: 101
  many_fields += "Host: x\r\n\r\n";
  std::string hundred_fields = "GET /health HTTP/1.1\r\n";
  for (int i = 0; i < 99; ++i) hundred_fields += "X-F" + std::to_string(i) + ": v\r\n";
  hundred_fields += "Host: x\r\n\r\n";

  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"101 fields", many_fields, 431},
      {"head over 417792 bytes", "GET /health HTTP/1.1\r\nX-Big: " + std::string(417'800, 'a') + "\r\n\r\n", 431},
      {"target of 65535 bytes", get("/" + std::string(65'534, 'a')), 414},
      {"malformed version", "GET /health HTTP/x.y\r\n\r\n", 400},
      {"malformed header", "GET /health HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestConnection c(server.path());
    c.send_unchecked(tc.request);
    auto res = c.read();
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_TRUE(res.body().empty());
    EXPECT_TRUE(c.closed_by_peer());
  }

  TestConnection c(server.path());
  EXPECT_EQ(c.roundtrip(hundred_fields).result_int(), 200);
  EXPECT_EQ(c.roundtrip(get("/" + std::string(65'533, 'a'))).result_int(), 404);  // 65,534-byte target
}

TEST_F(ServiceRoutes, Http2PrefaceEndsTheConnectionWithoutReply) {
  TestConnection c(server.path());
  c.send(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_EQ(c.read_until_close(), "");
}

}  // namespace
}  // namespace kavo::testing
