// The state's cached embedding, reranking and document texts, against the stand-in daemon.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "coroutine_run.h"
#include "log_capture.h"
#include "model.h"
#include "standin_process.h"
#include "state.h"
#include "test_state.h"

namespace kavo {
namespace {

using kavo::testing::ClosedPort;
using kavo::testing::LogCapture;
using kavo::testing::run_sync;
using kavo::testing::StandinEmbedderd;
using kavo::testing::TempDataDir;
using kavo::testing::TempFile;
using nlohmann::json;

using EmbedResult = std::expected<Embeddings, rpc::RpcError>;
using RerankResult = std::expected<std::vector<Hit>, rpc::RpcError>;

// Expected both when the daemon reports it is loading and when its error message mentions loading.
const std::string kStillLoading = "embedderd is still loading models — please wait and retry";

// Throws, because Fixture builds the client inside its member initialiser, where no error can be
// returned.
std::shared_ptr<const EmbedderdClient> client_for(const std::string& url) {
  auto client = EmbedderdClient::create(url);
  if (!client) throw std::runtime_error(client.error());
  return std::make_shared<const EmbedderdClient>(std::move(*client));
}

// A state in a fresh data directory; `url` empty: no daemon client.
struct Fixture {
  // Declared before state, so the directory exists when state opens it and is removed after state
  // is destroyed.
  TempDataDir dir;
  // Only supplies an executor; it is never run.
  boost::asio::io_context unused;
  AppState state;

  explicit Fixture(const std::string& url = "")
      : state(kavo::testing::open_state(dir.path(), ProcClient::standalone(), unused.get_executor(),
                                        url.empty() ? nullptr : client_for(url))) {}

  EmbedResult embed(std::vector<std::string> texts, std::uint8_t quality = 1) {
    return run_sync(state.embed_cached(std::move(texts), quality));
  }
  RerankResult rerank(std::vector<RerankDoc> docs) { return run_sync(state.rerank_via("query", std::move(docs))); }
};

// The texts of every "embed" request the daemon recorded, in order.
std::vector<std::vector<std::string>> embed_requests(const TempFile& record) {
  // Each record line is a JSON object whose body is itself JSON text, so the body is parsed a
  // second time. Lines for other targets, such as health checks, are skipped.
  std::vector<std::vector<std::string>> out;
  for (const auto& line : record.lines()) {
    json request = json::parse(line);
    if (request["target"] != "/rpc") continue;
    json body = json::parse(request["body"].get<std::string>());
    if (body["method"] == "embed") out.push_back(body["params"]["texts"].get<std::vector<std::string>>());
  }
  return out;
}

// An embed reply of `count` vectors, each of `length` components.
std::string embed_reply(std::size_t count, std::size_t length) {
  // Vector i is filled with 0.5 + i: 0.5, 1.5, 2.5 and so on.
  json entries = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back({{"values", std::vector<float>(length, 0.5f + static_cast<float>(i))}});
  }
  return json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"embeddings", entries}}}}.dump();
}

// The state's vectors for a text are expected to equal this exactly.
std::vector<float> standin_vector(const std::string& text) {
  std::vector<float> v = standin::embed_text(text, 384);
  for (float& x : v) x = standin::round_to_half(x);
  return v;
}

// Within one call, duplicates are sent as they are ("a", "b", "a" in a single request) but stored
// as two cache entries. The repeated call is served entirely from the cache.
TEST(EmbedCachedTest, RepeatedTextsAreSentOnceEachAndServedFromTheCacheNextTime) {
  TempFile record("record");
  StandinEmbedderd daemon({"--record", record.path()});
  Fixture f(daemon.url());
  auto first = f.embed({"a", "b", "a"});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0], standin_vector("a"));
  EXPECT_EQ((*first)[1], standin_vector("b"));
  EXPECT_EQ((*first)[2], (*first)[0]);
  EXPECT_EQ(embed_requests(record), (std::vector<std::vector<std::string>>{{"a", "b", "a"}}));
  EXPECT_EQ(f.state.embedding_cache()->count(), 2u);

  auto second = f.embed({"a", "b", "a"});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(embed_requests(record).size(), 1u) << "all cached: no request";
}

TEST(EmbedCachedTest, OnlyTheMissesGoToTheDaemonAndComeBackInPlace) {
  TempFile record("record");
  StandinEmbedderd daemon({"--record", record.path()});
  Fixture f(daemon.url());
  ASSERT_TRUE(f.embed({"x", "z"}));
  // After "x" and "z" are cached, only "y" is sent, and the result still follows the input order.
  auto mixed = f.embed({"x", "y", "z"});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(embed_requests(record), (std::vector<std::vector<std::string>>{{"x", "z"}, {"y"}}));
  EXPECT_EQ(*mixed, (Embeddings{standin_vector("x"), standin_vector("y"), standin_vector("z")}));
  // The same text at another level is another entry (and another request).
  ASSERT_TRUE(f.embed({"x"}, 2));
  EXPECT_EQ(embed_requests(record).size(), 3u);
}

// Every failure mode is expected to give code -32000 and leave the cache empty.
TEST(EmbedCachedTest, DaemonFailuresBecomeRpcErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--loading-posts", "5"}, kStillLoading},
      {{"--error-code", "7", "--error-message", "M"}, "embedderd embed failed: embedderd embed error 7: M"},
      {{"--error-code", "3", "--error-message", "still loading models here"}, kStillLoading},
      {{"--rpc-status", "500", "--rpc-body", "x"}, ""},  // some status text, behind the prefix
  };
  for (const Case& c : cases) {
    StandinEmbedderd daemon(c.args);
    Fixture f(daemon.url());
    auto result = f.embed({"t"});
    ASSERT_FALSE(result) << c.args[0];
    EXPECT_EQ(result.error().code, -32000);
    if (c.message.empty()) {
      EXPECT_TRUE(result.error().message.starts_with("embedderd embed failed: ")) << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_EQ(f.state.embedding_cache()->count(), 0u);
  }
}

// The result always has one entry per text. "short" leaves the third vector empty; "surplus" drops
// the fourth reply vector. A 383-component reply is handed back unchanged but not cached, and
// zero-length vectors give nothing.
TEST(EmbedCachedTest, ShortSurplusAndWrongLengthRepliesSucceedButCacheOnlyRightVectors) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t length;
    std::size_t returned;  // non-empty vectors handed back
    std::uint64_t cached;
  };
  const Case cases[] = {
      {"short", 2, 384, 2, 2},
      {"surplus", 4, 384, 3, 3},
      {"wrong length", 3, 383, 3, 0},
      {"empty vectors", 3, 0, 0, 0},
  };
  for (const Case& c : cases) {
    StandinEmbedderd daemon({"--rpc-status", "200", "--rpc-body", embed_reply(c.count, c.length)});
    Fixture f(daemon.url());
    auto result = f.embed({"p", "q", "r"});
    ASSERT_TRUE(result) << c.name;
    ASSERT_EQ(result->size(), 3u) << c.name;
    std::size_t non_empty = 0;
    for (const auto& v : *result) {
      if (!v.empty()) {
        ++non_empty;
        EXPECT_EQ(v.size(), c.length) << c.name << ": the daemon's vectors come back unchanged";
      }
    }
    EXPECT_EQ(non_empty, c.returned) << c.name;
    if (c.count == 2) {
      EXPECT_TRUE((*result)[2].empty());
    }
    EXPECT_EQ(f.state.embedding_cache()->count(), c.cached) << c.name;
  }
}

TEST(EmbedCachedTest, AnUnreadableCacheSendsEverythingToTheDaemon) {
  TempFile record("record");
  StandinEmbedderd daemon({"--record", record.path()});
  TempDataDir dir;
  boost::asio::io_context unused;
  auto namespaces = NamespaceManager::open(dir.path());
  ASSERT_TRUE(namespaces);
  auto db = pelm::Database::create(dir.path() / "embedding_cache.pelm");
  ASSERT_TRUE(db);
  // A cache without its table: reads cannot open it.
  auto cache = std::make_shared<storage::EmbeddingCache>(std::move(*db), dir.path() / "embedding_cache.pelm");
  AppState state = AppState::with_embedderd_client(
      AppState(1, std::move(*namespaces), "unused", cache, ProcClient::standalone(), unused.get_executor()),
      client_for(daemon.url()));
  // Clears earlier log lines, so only this call's warnings are compared.
  LogCapture::installed().take();
  auto result = run_sync(state.embed_cached({"u", "v"}, 1));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 2u);
  EXPECT_EQ(embed_requests(record), (std::vector<std::vector<std::string>>{{"u", "v"}}));
  EXPECT_EQ(LogCapture::installed().take(),
            std::vector<std::string>{"WARN kavo_embedder_lib::storage::embedding_cache Embedding cache table open "
                                     "failed: Table 'embedding_cache' does not exist"});
}

// The cache is consulted before the client is looked for. A call served entirely from cache
// succeeds without a client, while one miss fails the whole call with -32001. The 768-component
// vector is the one cached at level 3.
TEST(EmbedCachedTest, WithoutADaemonClientOnlyCachedTextsAreServed) {
  TempFile record("record");
  StandinEmbedderd daemon({"--record", record.path()});
  Fixture with_daemon(daemon.url());
  ASSERT_TRUE(with_daemon.embed({"known"}, 3));
  // The same data directory, now without a client.
  auto cache = with_daemon.state.embedding_cache();
  // Shares the namespaces and the cache of with_daemon, so this state sees the entries written
  // through the client.
  AppState bare(1, with_daemon.state.namespaces(), "unused", cache, ProcClient::standalone(),
                with_daemon.unused.get_executor());
  auto hit = run_sync(bare.embed_cached({"known"}, 3));
  ASSERT_TRUE(hit) << "the cache is read before the client is looked for";
  EXPECT_EQ((*hit)[0].size(), 768u);
  auto miss = run_sync(bare.embed_cached({"known", "new"}, 3));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().code, -32001);
  EXPECT_EQ(miss.error().message, "Embedder not available for BaseInt8");
  auto empty = run_sync(bare.embed_cached({}, 1));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Any request to the closed port would fail, so success shows that nothing was sent.
TEST(EmbedCachedTest, AnEmptyListTouchesNeitherCacheNorDaemon) {
  ClosedPort closed;
  Fixture f(closed.url());
  auto result = f.embed({});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
}

// With no client the error comes even for an empty list. With a client, an empty list succeeds
// without a request. Daemon errors gain the "embedderd rerank failed: " prefix, and a successful
// reply is returned unsorted and uncut.
TEST(RerankViaTest, EdgeCases) {
  {
    Fixture no_client;
    auto r = no_client.rerank({});
    ASSERT_FALSE(r) << "the client is tested before the empty-list shortcut";
    EXPECT_EQ(r.error().code, -32001);
    EXPECT_EQ(r.error().message, "Reranker not available");
  }
  {
    ClosedPort closed;
    Fixture down(closed.url());
    auto r = down.rerank({});
    ASSERT_TRUE(r) << "an empty list sends nothing";
    EXPECT_TRUE(r->empty());
    auto failed = down.rerank({{"a", "text"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, -32000);
    EXPECT_TRUE(failed.error().message.starts_with("embedderd rerank failed: ")) << failed.error().message;
  }
  {
    StandinEmbedderd daemon({"--loading-posts", "1"});
    Fixture f(daemon.url());
    auto r = f.rerank({{"a", "text"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, -32000);
    EXPECT_EQ(r.error().message, "embedderd rerank failed: " + kStillLoading);
  }
  {
    StandinEmbedderd daemon({"--error-code", "7", "--error-message", "boom"});
    Fixture f(daemon.url());
    auto r = f.rerank({{"a", "text"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "embedderd rerank failed: embedderd rerank error 7: boom");
  }
  {
    // Unsorted, and more hits than documents: passed on whole, in the daemon's order.
    StandinEmbedderd daemon({"--rpc-status", "200", "--rpc-body",
                             R"({"result":[{"id":"x","score":0.1},{"id":"y","score":0.9,"metadata":{"m":1}},)"
                             R"({"id":"z","score":0.5}]})"});
    Fixture f(daemon.url());
    auto r = f.rerank({{"x", "one"}});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].id, "x");
    EXPECT_EQ((*r)[1].id, "y");
    EXPECT_EQ((*r)[1].metadata, (json{{"m", 1}}));
    EXPECT_FALSE((*r)[2].metadata);
  }
}

// For ids "b", "a", "b" the texts come back as ("b", "bee") twice in id order, with the unknown
// "a" dropped; an unknown namespace gives an empty list.
TEST(DocTextsTest, KeepsTheOrderOfTheIdsAndLeavesOutTheUnknown) {
  Fixture f;
  std::vector<float> v(384, 0.1f);
  (void)f.state.namespaces()->with_namespace("default", [&](NamespaceState& ns) {
    storage::DocWrite doc{"b", "bee", v, nullptr};
    ASSERT_TRUE(ns.storage()->put_batch(std::span(&doc, 1)));
  });
  const std::vector<std::string> ids = {"b", "a", "b"};
  auto texts = f.state.get_doc_texts("default", ids);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(texts, (Pairs{{"b", "bee"}, {"b", "bee"}}));
  EXPECT_TRUE(f.state.get_doc_texts("nowhere", ids).empty());
}

}  // namespace
}  // namespace kavo
