// Routes, CORS, the fixed documents and the connection rules, over a real Unix socket.
#include <gtest/gtest.h>

#include <map>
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

// The Vary value expected on every reply checked here, including 404, 405 and the OPTIONS
// preflight.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// The server's own route table, built over the shared test state.
std::shared_ptr<const Router> service_routes() { return server::build_routes(test_state()); }

// A route that reads at most 16 body bytes and echoes them, and one that never reads its body.
std::shared_ptr<const Router> body_routes() {
  auto router = std::make_shared<Router>();
  router->add(http::verb::post, "/echo", [](const RequestHead&, RequestBody& body) -> asio::awaitable<Reply> {
    // Reading with a limit of 16 fails with TooLarge on a 17th byte. That error maps to 413, and
    // any other body error maps to 400, with the error message as the body.
    auto text = co_await body.read(16);
    if (!text) {
      co_return Reply::owned(text.error().kind == server::BodyError::Kind::TooLarge ? http::status::payload_too_large
                                                                                    : http::status::bad_request,
                             "text/plain", text.error().message);
    }
    co_return Reply::owned(http::status::ok, "text/plain", *text);
  });
  // Replies without touching the body, so the HTTP layer itself must discard the unread body or
  // close the connection.
  router->add(http::verb::post, "/ignore", [](const RequestHead&, RequestBody&) -> asio::awaitable<Reply> {
    co_return Reply::owned(http::status::unsupported_media_type, "text/plain", "no");
  });
  return router;
}

// Each test gets a fresh in-process server on its own socket.
class ServiceRoutes : public ::testing::Test {
 protected:
  InProcessServer server{service_routes()};
};

TEST_F(ServiceRoutes, HealthIsTheFixedObjectWithCors) {
  TestConnection c(server.path());
  auto res = c.roundtrip(get("/health"));
  EXPECT_EQ(res.result_int(), 200);
  // This body is 59 bytes, which is the Content-Length the HEAD test expects.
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
  // Each document is compared byte for byte with the stored string_view, together with its content
  // type.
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
  // Passing true tells the client to expect no body despite the Content-Length of 59, the length
  // of the GET body.
  auto res = c.read(/*head_request=*/true);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_length], "59");
  EXPECT_TRUE(res.body().empty());
  // The connection stays in sync.
  EXPECT_EQ(c.roundtrip(get("/health")).result_int(), 200);
}

// An unknown path gives 404. A known path with the wrong method gives 405 and an Allow list.
// Matching is exact and case-sensitive, so "/rpc/" and "/Health" are unknown paths.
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
  // One connection serves every row, so each 404 and 405 must also leave the connection usable for
  // the next roundtrip.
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
      // Checks that the Allow field is absent, not merely empty.
      EXPECT_EQ(res.count(http::field::allow), 0u);
    }
  }
}

TEST_F(ServiceRoutes, QueryStringPlaysNoPartInMatching) {
  TestConnection c(server.path());
  // The query is removed before matching, so the request reaches the /health route.
  EXPECT_EQ(c.roundtrip(get("/health?verbose=1")).result_int(), 200);
}

TEST(RequestTarget, PathOfEachForm) {
  // The absolute form loses its scheme, userinfo, host and port. A query is cut even when it
  // contains '/'. An authority with no path gives "/". The asterisk form stays "*".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/health", "/health"},
      {"/health?x=1", "/health"},
      {"/", "/"},
      {"/rpc/", "/rpc/"},
      {"http://localhost/health", "/health"},
      {"http://localhost/health?x=/y", "/health"},
      {"https://user@h:80/openrpc.json", "/openrpc.json"},
      {"http://localhost", "/"},
      {"http://localhost?x=1", "/"},
      {"*", "*"},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(Router::path_of(target), path) << target;
}

TEST_F(ServiceRoutes, AbsoluteFormTargetIsRoutedByItsPath) {
  TestConnection c(server.path());
  // Routed by the path that path_of extracts, so the reply is the ordinary health body.
  auto res = c.roundtrip(get("http://localhost/health"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), R"({"service":"kavo_embedder","status":"ok","version":"0.5.0"})");
}

TEST_F(ServiceRoutes, OptionsIsAPreflightOnEveryPath) {
  TestConnection c(server.path());
  // Includes "/nothing", which has no route, so the preflight answer does not depend on routing.
  for (const char* target : {"/rpc", "/health", "/nothing", "/mcp"}) {
    SCOPED_TRACE(target);
    auto res =
        c.roundtrip(get(target, "OPTIONS", "Origin: http://example.test\r\nAccess-Control-Request-Method: POST\r\n"));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.body().empty());
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(res[http::field::access_control_allow_methods], "*");
    EXPECT_EQ(res[http::field::access_control_allow_headers], "*");
    EXPECT_EQ(res[http::field::vary], kVary);
    // Wildcard allow lists without credentials. No Max-Age field is sent either.
    EXPECT_EQ(res.count(http::field::access_control_allow_credentials), 0u);
    EXPECT_EQ(res.count(http::field::access_control_max_age), 0u);
  }
}

TEST_F(ServiceRoutes, OriginIsNeverEchoed) {
  TestConnection c(server.path());
  // The request's Origin is answered with "*", never with the origin itself.
  auto res = c.roundtrip(get("/health", "GET", "Origin: http://evil.test\r\n"));
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(res.count(http::field::access_control_allow_credentials), 0u);
}

TEST(FixedDocuments, SizesAndShapes) {
  // The exact sizes, 295 and 477, pin the stored bytes including the final newline.
  EXPECT_EQ(server::service_descriptor().size(), 295u);
  EXPECT_EQ(server::service_descriptor(),
            "{\n"
            "  \"protocol\": \"openrpc\",\n"
            "  \"name\": \"kavo_embedder\",\n"
            "  \"title\": \"Kavo Embedder Server\",\n"
            "  \"version\": \"0.4.0\",\n"
            "  \"description\": \"JSON-RPC 2.0 API for RAG operations including embedding, search, and reranking. "
            "Supports multiple namespaces for isolated document collections.\",\n"
            "  \"socket\": \"rpc\"\n"
            "}\n");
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
  // ordered_json keeps member order, so methods can be compared by position with `expected`.
  auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(doc["openrpc"], "1.2.6");
  EXPECT_EQ(doc["info"]["title"], "Kavo Embedder Server API");
  EXPECT_EQ(doc["info"]["version"], "0.4.0");
  EXPECT_EQ(doc["info"]["license"]["name"], "MIT");
  EXPECT_EQ(doc["servers"][0]["url"], "unix:///home/user/kavo/var/sockets/kavo_embedder/rpc.sock");
  const auto& methods = doc["methods"];
  ASSERT_EQ(methods.size(), std::size(expected));
  // Only these seven methods carry a description beside their summary. The check below requires
  // every other method to lack one.
  const std::set<std::string> described = {"namespace.delete", "index.delete_db", "cache.clear", "search",
                                           "rerank",           "corpus.download", "corpus.load"};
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
  // Index 16 is search in the order above, and its fourth parameter is use_reranker.
  EXPECT_EQ(methods[16]["params"][3]["name"], "use_reranker");
  EXPECT_EQ(methods[9]["params"][0].contains("description"), false);  // index.get id
}

// A parameter as "name[!]:type[<items>][=default]" ("!" when required; a union type as
// "array|null"), a method's parameters joined by ", ".
std::string describe_params(const nlohmann::ordered_json& params) {
  // A plain type string stays as it is. An array of types is joined with '|', so ["array","null"]
  // becomes "array|null".
  auto type_text = [](const nlohmann::ordered_json& type) {
    if (type.is_string()) return type.get<std::string>();
    std::string joined;
    for (const auto& t : type) joined += (joined.empty() ? "" : "|") + t.get<std::string>();
    return joined;
  };
  std::string out;
  for (const auto& p : params) {
    const auto& schema = p["schema"];
    if (!out.empty()) out += ", ";
    // Example: a required string named query gives "query!:string". A default is dumped as JSON,
    // so string defaults keep their quotes, as in namespace:string="default".
    out += p["name"].get<std::string>() + (p["required"].get<bool>() ? "!" : "") + ":" + type_text(schema["type"]);
    if (schema.contains("items")) out += "<" + type_text(schema["items"]["type"]) + ">";
    // A map schema, such as search's filters, gives "filters:object<string>".
    if (schema.contains("additionalProperties")) out += "<" + type_text(schema["additionalProperties"]["type"]) + ">";
    if (schema.contains("default")) out += "=" + schema["default"].dump();
  }
  return out;
}

TEST(FixedDocuments, OpenRpcParametersAndResultsOfEachMethod) {
  struct Case {
    const char* method;
    const char* params;
    // Property names are listed in document order, each separated by ", ".
    const char* result;  // name: properties (of the items, for an array result)
  };
  const Case cases[] = {
      {"info", "",
       "ServerInfo: quality_level, quality_name, model_size, model_weights, embedding_precision, embedding_dim, "
       "max_seq_len, reranker_available, total_doc_count, namespace_count"},
      {"health", "", "HealthStatus: status, models_loaded, reranker_available, doc_count"},
      {"stats", R"(namespace:string="default")", "Stats: namespace, config, documents, memory, storage"},
      {"namespace.list", "", "Namespaces: namespaces"},
      {"namespace.create", "name!:string", "CreateResult: name, created"},
      {"namespace.delete", "name!:string", "DeleteResult: name, deleted, docs_removed"},
      {"namespace.stats", "name!:string", "NamespaceStats: name, doc_count, storage_bytes, storage_mb"},
      {"embed", "texts!:array<string>", "EmbeddingsResult: embeddings, precision, dimensions"},
      {"index.add", R"(docs!:array<object>, namespace:string="default")", "AddResult: namespace, added, total"},
      {"index.get", R"(id!:string, namespace:string="default")", "GetResult: namespace, id, text"},
      {"index.delete", R"(id!:string, namespace:string="default")", "DeleteResult: namespace, id, deleted"},
      {"index.count", R"(namespace:string="default")", "CountResult: namespace, count"},
      {"index.clear", R"(namespace:string="default")", "ClearResult: namespace, cleared"},
      {"index.delete_db", R"(namespace:string="default")", "DeleteDbResult: namespace, deleted"},
      {"cache.stats", "", "CacheStats: count, size_bytes, size_mb"},
      {"cache.clear", "", "CacheClearResult: cleared, entries_removed"},
      {"search",
       R"(query!:string, top_k:integer=10, namespace:string="default", use_reranker:boolean=true, )"
       R"(filters:object<string>)",
       "SearchResult: namespace, hits"},
      {"rerank", "query!:string, docs!:array<object>, top_k:integer=10", "RerankResult: id, score"},
      {"corpus.download", "", "DownloadResult: status, count, db_path, timing"},
      {"corpus.stats", "", "CorpusStats: count, db_path, size_bytes, size_mb"},
      {"corpus.load", R"(count:integer=1000, namespace:string="default")",
       "LoadResult: namespace, loaded, corpus_total, quality_level, timing, performance"},
      {"corpus.load_batch",
       R"(start_idx:integer=0, batch_size:integer=100, corpus_limit:integer=10000, namespace:string="default")",
       "LoadBatchResult: namespace, done, loaded, start, end, total, corpus_total, progress, timing, performance"},
      {"corpus.benchmark", R"(queries:array|null<string>, top_k:integer=10, namespace:string="default")",
       "BenchmarkResult: namespace, queries, top_k, quality_level, results, avg_embed_us, avg_search_us, "
       "avg_total_us"},
      {"vectors.add", "entries!:array<object>, namespace:string", "VectorsAddResult: namespace, added, total"},
      {"vectors.get", "id!:string, namespace:string", "VectorsGetResult: namespace, id, vector, text, dimensions"},
      {"vectors.search", "vector!:array<number>, top_k:integer, namespace:string",
       "VectorsSearchResult: namespace, hits"},
      {"vectors.delete", "id!:string, namespace:string", "VectorsDeleteResult: namespace, id, deleted"},
      {"kvs.set", "namespace!:string, key!:string, value!:string", "KvsSetResult: success, message"},
      {"kvs.get", "namespace!:string, key!:string", "KvsGetResult: success, message, value"},
      {"kvs.delete", "namespace!:string, key!:string", "KvsDeleteResult: success, message"},
      {"kvs.list", "namespace!:string, prefix:string", "KvsListResult: success, message, count, keys"},
      {"kvs.clear", "namespace!:string", "KvsClearResult: success, message, count"},
      {"logs.get", "limit:integer=100, operation:string, namespace:string, status:string", "LogsGetResult: logs"},
      {"logs.clear", "", "LogsClearResult: success, message"},
      {"logs.stream", "since_id:integer=0", "LogsStreamResult: logs"},
  };
  auto doc = nlohmann::ordered_json::parse(server::openrpc_document());
  std::map<std::string, nlohmann::ordered_json> by_name;
  // emplace ignores a repeated name, so a duplicate method shows up as a size below 35 in the
  // check that follows.
  for (const auto& m : doc["methods"]) by_name.emplace(m["name"].get<std::string>(), m);
  ASSERT_EQ(by_name.size(), std::size(cases));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    ASSERT_EQ(by_name.count(tc.method), 1u);
    // operator[] cannot insert here because the count was checked just before.
    const auto& method = by_name[tc.method];
    EXPECT_EQ(describe_params(method["params"]), tc.params);
    for (const auto& p : method["params"]) {
      // Every parameter has a description except id on index.get and index.delete.
      const bool undescribed = p["name"] == "id" && (method["name"] == "index.get" || method["name"] == "index.delete");
      EXPECT_EQ(p.contains("description"), !undescribed) << p["name"];
    }

    const auto& result = method["result"];
    // Only rerank's result carries a description.
    EXPECT_EQ(result.contains("description"), method["name"] == "rerank");
    const auto& schema = result["schema"];
    // For an array result, such as rerank's list of {id, score}, the properties are those of the
    // items.
    const auto& properties = schema["type"] == "array" ? schema["items"]["properties"] : schema["properties"];
    std::string described = result["name"].get<std::string>() + ":";
    for (const auto& [key, property] : properties.items()) {
      // The first key after the colon gets a space and the others get ", ". For example:
      // "RerankResult: id, score".
      described += (described.back() == ':' ? " " : ", ") + key;
      EXPECT_TRUE(property.contains("type")) << key;
    }
    EXPECT_EQ(described, tc.result);
  }
  // The document objects name their required members.
  const std::pair<const char*, nlohmann::ordered_json> items_required[] = {
      {"index.add", {"id", "text"}}, {"rerank", {"id", "text"}}, {"vectors.add", {"id", "vector"}}};
  for (const auto& [name, required] : items_required) {
    // rerank's docs parameter comes after query, at index 1. In the other two methods the array is
    // the first parameter.
    EXPECT_EQ(by_name[name]["params"][name == std::string_view("rerank") ? 1 : 0]["schema"]["items"]["required"],
              required)
        << name;
  }
}

// Served by body_routes, whose /echo route reads at most 16 bytes and whose /ignore route never
// reads its body.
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
  // Chunks of 3 and 2 bytes are joined into one 5-byte body, within the 16-byte limit.
  auto res = c.roundtrip(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(res.body(), "abcde");
}

TEST_F(BodyRoutes, BodyOverTheLimit) {
  TestConnection c(server.path());
  // Exactly 16 bytes is still accepted.
  EXPECT_EQ(c.roundtrip(post("/echo", std::string(16, 'x'))).body(), std::string(16, 'x'));
  // Announced too long: rejected unread, then discarded; the connection goes on.
  auto announced = c.roundtrip(post("/echo", std::string(17, 'x')));
  EXPECT_EQ(announced.result_int(), 413);
  EXPECT_EQ(announced.body(), "length limit exceeded");
  EXPECT_TRUE(announced.keep_alive());
  EXPECT_EQ(c.roundtrip(post("/echo", "more")).body(), "more");

  // Found too long while reading chunks: the connection closes after the reply.
  TestConnection chunked(server.path());
  auto res =
      chunked.roundtrip(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n") +
                        std::string(17, 'y') + "\r\n0\r\n\r\n");
  // 0x11 = 17 bytes, found only while reading the chunks, so the connection closes after the
  // reply.
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(chunked.closed_by_peer());
}

TEST_F(BodyRoutes, UndiscardableBodyClosesTheConnection) {
  TestConnection c(server.path());
  // One byte more than the server discards. Only the head is sent; the body never follows.
  std::string head =
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(server::kMaxDiscardedBody + 1) +
      "\r\n\r\n";
  c.send(head);
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 415);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(c.closed_by_peer());
}

// A small unread body is discarded, so the next request on the same connection is parsed from the
// right place.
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
  // The interim 100 reply is read as a response of its own, before the body is sent.
  auto interim = c.read();
  EXPECT_EQ(interim.result_int(), 100);
  c.send("body");
  EXPECT_EQ(c.read().body(), "body");
}

TEST_F(BodyRoutes, EarlyReplyToExpectContinueClosesTheConnection) {
  TestConnection c(server.path());
  // The route answers without reading, while the announced 4-byte body is held back waiting for a
  // 100 reply.
  c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 415);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(BodyRoutes, Http10WithoutKeepAliveIsClosedAfterTheReply) {
  TestConnection c(server.path());
  // HTTP/1.0 without a Keep-Alive field; the reply keeps version 1.0.
  auto res = c.roundtrip("POST /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(res.body(), "hi");
  EXPECT_EQ(res.version(), 10);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(BodyRoutes, IdleConnectionStaysOpen) {
  TestConnection c(server.path());
  EXPECT_EQ(c.roundtrip(post("/echo", "a")).body(), "a");
  // 300 ms of silence must not close the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(c.roundtrip(post("/echo", "b")).body(), "b");
}

// Heads the HTTP layer answers itself, before any route, then closes.
TEST_F(ServiceRoutes, AutomaticRepliesTable) {
  // 100 X-F fields plus Host make 101, one over the limit. hundred_fields below has 99 plus Host,
  // exactly the limit.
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
  // Each row uses a fresh connection, since each one is closed by the server. send_unchecked sends
  // the request as written.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestConnection c(server.path());
    c.send_unchecked(tc.request);
    auto res = c.read();
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_TRUE(res.body().empty());
    EXPECT_TRUE(c.closed_by_peer());
  }

  // The two largest accepted heads share one connection, which shows neither causes a close.
  TestConnection c(server.path());
  EXPECT_EQ(c.roundtrip(hundred_fields).result_int(), 200);
  EXPECT_EQ(c.roundtrip(get("/" + std::string(65'533, 'a'))).result_int(), 404);  // 65,534-byte target
}

TEST_F(ServiceRoutes, Http2PrefaceEndsTheConnectionWithoutReply) {
  TestConnection c(server.path());
  c.send(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  // An empty result means the connection closed without a single reply byte.
  EXPECT_EQ(c.read_until_close(), "");
}

}  // namespace
}  // namespace kavo::testing
