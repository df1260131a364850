/*
 * Drives EmbedderdClient over real HTTP against a test daemon started by StandinEmbedderd,
 * configured with flags such as failing probe counts, statuses, canned bodies, delays, padding and
 * recording. Each client is built by make_client from the current environment's proxies, and each
 * coroutine is run to completion with run_sync. Requests the daemon records into a TempFile are
 * read back as JSON lines to check method, target, content type and exact body bytes. Failures are
 * compared as exact strings, with the rpc address replaced by {url} so one table fits any daemon
 * port.
 */
#include "embedderd_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "coroutine_run.h"
#include "model.h"
#include "process_config.h"
#include "scoped_env.h"
#include "standin_process.h"

namespace kavo {
namespace {

using kavo::testing::ClosedPort;
using kavo::testing::ScopedEnv;
using kavo::testing::run_sync;
using kavo::testing::StandinEmbedderd;
using kavo::testing::TempFile;
using nlohmann::json;

// A client as start-up builds it: with the proxies of the environment as it is now.
EmbedderdClient make_client(const std::string& base_url) {
  // Proxies are read from the environment at each call. A client built after a ScopedEnv change
  // sees it, which is why the proxy test builds a fresh client after setting NO_PROXY.
  auto client = EmbedderdClient::create(base_url, kavo::Config::from_environment().proxies);
  // Turns a refused base into an exception so the test fails at once. The cases expect create to
  // accept even "" and "not a url".
  if (!client) throw std::runtime_error(client.error());
  return std::move(*client);
}

// Runs one health request to completion and gives its yes or no.
bool probe(const EmbedderdClient& client) { return run_sync(client.health()); }

// The cases expect every trailing slash to be removed before "/rpc" and "/health" are added: "///"
// and "" both leave bare paths, and a base that is not a URL is kept as it stands.
TEST(EmbedderdClientCreate, StripsEveryTrailingSlashBeforeAddingThePaths) {
  struct Case {
    const char* base;
    const char* rpc;
    const char* health;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8092", "http://127.0.0.1:8092/rpc", "http://127.0.0.1:8092/health"},
      {"http://127.0.0.1:8092///", "http://127.0.0.1:8092/rpc", "http://127.0.0.1:8092/health"},
      {"http://h/base/", "http://h/base/rpc", "http://h/base/health"},
      {"///", "/rpc", "/health"},
      {"", "/rpc", "/health"},
      {"not a url", "not a url/rpc", "not a url/health"},
  };
  for (const auto& c : cases) {
    EmbedderdClient client = make_client(c.base);
    EXPECT_EQ(client.rpc_url(), c.rpc) << c.base;
    EXPECT_EQ(client.health_url(), c.health) << c.base;
  }
}

// The daemon fails its first two probes with 503 and answers normally after that. The base ends in
// a slash to exercise stripping too. The false, false, true, true sequence shows each probe
// follows the daemon's current answer.
TEST(EmbedderdClientHealth, TrueOnlyFor2xxAndFollowsTheFailingProbeSwitch) {
  StandinEmbedderd daemon({"--fail-health", "2", "--fail-status", "503"});
  EmbedderdClient client = make_client(daemon.url() + "/");
  EXPECT_FALSE(probe(client));
  EXPECT_FALSE(probe(client));
  EXPECT_TRUE(probe(client));
  EXPECT_TRUE(probe(client));
}

TEST(EmbedderdClientHealth, NonSuccessStatusesCountAsDown) {
  // 302, 404 and 500 all count as down. The final case shows 204 counts as up, since any 2xx does.
  for (const char* status : {"404", "500", "302"}) {
    StandinEmbedderd daemon({"--fail-health", "1", "--fail-status", status});
    EXPECT_FALSE(probe(make_client(daemon.url()))) << status;
  }
  StandinEmbedderd accepted({"--fail-health", "1", "--fail-status", "204"});
  EXPECT_TRUE(probe(make_client(accepted.url())));
}

// ClosedPort gives an address nothing listens on. Empty, slash-only, non-http and non-URL bases
// must all give false rather than throw.
TEST(EmbedderdClientHealth, UnreachableOrInvalidAddressesCountAsDown) {
  ClosedPort closed;
  for (const std::string& base :
       {closed.url(), std::string(""), std::string("///"), std::string("ftp://127.0.0.1"), std::string("not a url")}) {
    EXPECT_FALSE(probe(make_client(base))) << base;
  }
}

TEST(EmbedderdClientHealth, GivesUpAfterThreeSeconds) {
  // The reply is held back 3600 ms. The 3500 ms bound lies below that delay, so the probe must
  // give up on its own instead of waiting for the reply.
  StandinEmbedderd slow({"--delay-ms", "3600"});
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe(make_client(slow.url())));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
}

TEST(EmbedderdClientHealth, UpperCaseHttpProxyIsHonouredWithNoProxyApplied) {
  TempFile record("health_proxy");
  StandinEmbedderd proxy({"--record", record.path()});
  // Success can only come through the proxy, because nothing answers at the origin.
  ClosedPort origin;  // only the proxy can answer for it
  ScopedEnv env;
  // Clears inherited proxy variables first, so only the variables set below decide where requests
  // go.
  env.clear_proxies();
  env.set("HTTP_PROXY", proxy.url());
  EXPECT_TRUE(probe(make_client(origin.url())));
  auto lines = record.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The proxy records the absolute target, origin URL plus "/health", which shows the request was
  // sent in proxy form.
  EXPECT_EQ(json::parse(lines[0])["target"], origin.url() + "/health");

  env.set("NO_PROXY", "localhost,127.0.0.1");
  EXPECT_FALSE(probe(make_client(origin.url())));
  EXPECT_EQ(record.lines().size(), 1u);
}

const std::vector<std::string> kTexts = {"alpha beta", "gamma"};
const std::vector<RerankDoc> kDocs = {{"a", "nothing here"}, {"b", "red fox"}, {"c", "the red fox jumps"}};

// Quality defaults to 1 and rerank's top_k to none, which the status tables rely on.
std::expected<Embeddings, EmbedderdError> embed(const EmbedderdClient& client, std::uint8_t quality = 1) {
  return run_sync(client.embed(kTexts, quality));
}

std::expected<std::vector<Hit>, EmbedderdError> rerank(const EmbedderdClient& client,
                                                       std::optional<std::uint32_t> top_k = std::nullopt) {
  return run_sync(client.rerank("red fox jumps", kDocs, top_k));
}

TEST(EmbedderdClientEmbed, SendsOneJsonRpcPostAndDecodesFp16Replies) {
  TempFile record("embed");
  StandinEmbedderd daemon({"--record", record.path()});
  EmbedderdClient client = make_client(daemon.url());
  auto vectors = embed(client, 2);
  ASSERT_TRUE(vectors) << vectors.error();
  ASSERT_EQ(vectors->size(), 2u);
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    // embed_text gives the vector the daemon sends, rounded to half precision per component.
    // Widening half to float is exact, so exact equality is expected.
    auto expected = standin::embed_text(kTexts[i], 384);
    for (float& x : expected) x = standin::round_to_half(x);
    EXPECT_EQ((*vectors)[i], expected) << kTexts[i];
  }
  auto lines = record.lines();
  ASSERT_EQ(lines.size(), 1u);
  json seen = json::parse(lines[0]);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["target"], "/rpc");
  EXPECT_EQ(seen["content_type"], "application/json");
  // Members appear in ascending key order at every level, and id is 1.
  EXPECT_EQ(seen["body"],
            R"({"id":1,"jsonrpc":"2.0","method":"embed","params":{"quality":2,"texts":["alpha beta","gamma"]}})");
}

TEST(EmbedderdClientEmbed, DecodesInt8RepliesAsValueTimesScaleOver127) {
  StandinEmbedderd daemon({"--int8"});
  auto vectors = embed(make_client(daemon.url()), 3);
  ASSERT_TRUE(vectors) << vectors.error();
  ASSERT_EQ(vectors->size(), 2u);
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    auto q = standin::quantize_int8(standin::embed_text(kTexts[i], 768));
    // The factor is formed as scale/127 in float first, then multiplied by each value. Exact
    // equality assumes the client rounds in that same order. For example, scale 0.5 and value 127
    // give 127 * (0.5f/127f).
    const float factor = q.scale / 127.0f;
    ASSERT_EQ((*vectors)[i].size(), 768u);
    for (std::size_t j = 0; j < 768; ++j) EXPECT_EQ((*vectors)[i][j], static_cast<float>(q.values[j]) * factor);
  }
}

TEST(EmbedderdClientRerank, SendsDocsQueryTopKAndKeepsTheDaemonsOrder) {
  TempFile record("rerank");
  StandinEmbedderd daemon({"--record", record.path()});
  EmbedderdClient client = make_client(daemon.url());
  auto hits = rerank(client, 2);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, "c");
  // Scores are taken as the daemon gives them, in the daemon's order.
  EXPECT_EQ((*hits)[0].score, 1.0f);
  EXPECT_EQ((*hits)[1].id, "b");
  EXPECT_FLOAT_EQ((*hits)[1].score, 2.0f / 3.0f);
  EXPECT_FALSE((*hits)[0].metadata);
  auto all = rerank(client);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 3u);
  auto lines = record.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string docs = R"({"docs":[{"id":"a","text":"nothing here"},{"id":"b","text":"red fox"},)"
                           R"({"id":"c","text":"the red fox jumps"}],"query":"red fox jumps")";
  EXPECT_EQ(json::parse(lines[0])["body"],
            R"({"id":1,"jsonrpc":"2.0","method":"rerank","params":)" + docs + R"(,"top_k":2}})");
  // Without top_k the params object ends after "query": the member is left out rather than written
  // as null.
  EXPECT_EQ(json::parse(lines[1])["body"], R"({"id":1,"jsonrpc":"2.0","method":"rerank","params":)" + docs + "}}");
}

TEST(EmbedderdClientRerank, HitsArePassedOnUnsortedAndUncounted) {
  // The daemon returns four hits out of score order for a request asking for one.
  StandinEmbedderd daemon({"--rpc-body",
                           R"({"result":[{"id":"x","score":0.1},{"id":"y","score":0.9,"metadata":{"m":1}},)"
                           R"({"id":"z","score":0.5},{"id":"w","score":0.7}]})"});
  // The client neither cuts the list to top_k nor sorts it. Order and metadata come through as
  // sent.
  auto hits = rerank(make_client(daemon.url()), 1);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 4u);
  EXPECT_EQ((*hits)[0].id, "x");
  EXPECT_EQ((*hits)[1].metadata, json({{"m", 1}}));
  EXPECT_EQ((*hits)[3].id, "w");
}

// What embed and rerank give for one daemon behaviour: "" for success, else the error text.
struct StatusCase {
  std::vector<std::string> daemon_args;
  std::string embed;  // {url} stands for the daemon's rpc address
  std::string rerank;
};

// Works for both expected types. Only the first occurrence of the rpc address is replaced with
// {url}, so the table stays independent of the daemon's port.
std::string outcome(const auto& result, const std::string& rpc_url) {
  if (result) return "";
  std::string text = result.error();
  if (auto at = text.find(rpc_url); at != std::string::npos) text.replace(at, rpc_url.size(), "{url}");
  return text;
}

// Reading the table: 404, and a daemon still within its loading posts, give kStillLoading whatever
// the body or error code. Other 4xx and 5xx give the HTTP status text even with a valid body. Any
// other 2xx body is parsed, so 201 with an error yields the JSON-RPC error and 204's empty body
// fails to decode. A missing or null result fails embed but is an empty success for rerank.
TEST(EmbedderdClientCalls, StatusRulesAndReplyOutcomes) {
  const std::string loading(embedderd_client::kStillLoading);
  const StatusCase cases[] = {
      {{}, "", ""},
      {{"--loading-posts", "5"}, loading, loading},
      {{"--loading-posts", "5", "--error-code", "7"}, loading, loading},
      {{"--rpc-status", "404", "--rpc-body", R"({"result":[]})"}, loading, loading},
      {{"--rpc-status", "500"},
       "HTTP status server error (500 Internal Server Error) for url ({url})",
       "HTTP status server error (500 Internal Server Error) for url ({url})"},
      {{"--rpc-status", "503", "--rpc-body", R"({"result":[]})"},
       "HTTP status server error (503 Service Unavailable) for url ({url})",
       "HTTP status server error (503 Service Unavailable) for url ({url})"},
      {{"--rpc-status", "400"},
       "HTTP status client error (400 Bad Request) for url ({url})",
       "HTTP status client error (400 Bad Request) for url ({url})"},
      {{"--error-code", "7", "--error-message", "boom"},
       "embedderd embed error 7: boom",
       "embedderd rerank error 7: boom"},
      {{"--error-code", "-32000", "--error-message", "still loading models"},
       "embedderd embed error -32000: still loading models",
       "embedderd rerank error -32000: still loading models"},
      {{"--rpc-status", "201", "--rpc-body", R"({"error":{"code":3,"message":"m"},"result":null})"},
       "embedderd embed error 3: m",
       "embedderd rerank error 3: m"},
      {{"--rpc-body", R"({"jsonrpc":"2.0","id":1})"}, "embedderd embed returned neither result nor error", ""},
      {{"--rpc-body", R"({"jsonrpc":"2.0","id":1,"result":null})"},
       "embedderd embed returned neither result nor error",
       ""},
      {{"--rpc-body", "not json"},
       "error decoding response body: expected ident at line 1 column 2",
       "error decoding response body: expected ident at line 1 column 2"},
      {{"--rpc-body", R"({"result":[]} trailing)"},
       "error decoding response body: invalid length 0, expected struct EmbedResponse with 2 elements at line 1 column 12",
       "error decoding response body: trailing characters at line 1 column 15"},
      {{"--rpc-status", "204"},
       "error decoding response body: EOF while parsing a value at line 1 column 0",
       "error decoding response body: EOF while parsing a value at line 1 column 0"},
      // Reply faults reach the caller through the whole HTTP path as well.
      {{"--rpc-body", R"({"result":{"embeddings":[{"values":[1,2]}],"precision":"int8"}})"},
       "int8 embedding missing scale",
       "error decoding response body: invalid type: map, expected a sequence at line 1 column 10"},
      {{"--rpc-body", R"({"result":{"embeddings":[{"values":[127,128],"scale":1,"precision":"int8"}]}})"},
       "invalid value: integer `128`, expected i8",
       "error decoding response body: invalid type: map, expected a sequence at line 1 column 10"},
      {{"--rpc-body", R"({"result":[{"id":"a","score":1,"score":2}]})"},
       "error decoding response body: invalid type: map, expected a sequence at line 1 column 11",
       "error decoding response body: duplicate field `score` at line 1 column 38"},
      {{"--rpc-body", R"({"error":{"message":"no code"}})"},
       "error decoding response body: missing field `code` at line 1 column 30",
       "error decoding response body: missing field `code` at line 1 column 30"},
      {{"--rpc-body", R"({"result":[{"id":"a","score":true}]})"},
       "error decoding response body: invalid type: map, expected a sequence at line 1 column 11",
       "error decoding response body: invalid type: boolean `true`, expected f32 at line 1 column 33"},
  };
  for (const auto& c : cases) {
    StandinEmbedderd daemon(c.daemon_args);
    EmbedderdClient client = make_client(daemon.url());
    std::string args;
    // Joins the flags so a failing row can be identified in the message.
    for (const auto& a : c.daemon_args) args += a + " ";
    EXPECT_EQ(outcome(embed(client), client.rpc_url()), c.embed) << args;
    EXPECT_EQ(outcome(rerank(client), client.rpc_url()), c.rerank) << args;
  }
}

TEST(EmbedderdClientCalls, RepliesLargerThanTheRequestWarrantsAreTransportFailures) {
  // The embed limit comes from the text count and the 384-value dimension. The rerank limit comes
  // from the size of the request body this call sends and the document count.
  const std::size_t embed_limit = embedderd_client::embed_reply_limit(kTexts.size(), 384);
  const std::size_t rerank_limit = embedderd_client::rerank_reply_limit(
      embedderd_client::rerank_request("red fox jumps", kDocs, std::nullopt).size(), kDocs.size());
  // An oversized reply is reported as a failure to send, not as a decoding failure, and its text
  // names the limit that applied.
  const std::string too_large = "error sending request for url ({url}): the reply body is larger than ";
  const StatusCase cases[] = {
      // Within the limits padding changes nothing.
      {{"--pad-reply", "20000"}, "", ""},
      {{"--pad-reply", std::to_string(1 << 20)},
       too_large + std::to_string(embed_limit) + " bytes",
       too_large + std::to_string(rerank_limit) + " bytes"},
      {{"--pad-reply", std::to_string(1 << 20), "--only-method", "rerank"},
       "",
       too_large + std::to_string(rerank_limit) + " bytes"},
  };
  for (const auto& c : cases) {
    StandinEmbedderd daemon(c.daemon_args);
    EmbedderdClient client = make_client(daemon.url());
    EXPECT_EQ(outcome(embed(client), client.rpc_url()), c.embed) << c.daemon_args[1];
    EXPECT_EQ(outcome(rerank(client), client.rpc_url()), c.rerank) << c.daemon_args[1];
    // After a refused reply the same client must still pass a health probe.
    EXPECT_TRUE(probe(client));
  }

  // Real replies of many texts, in either form, stay within the limit of their dimension.
  std::vector<std::string> texts;
  // Five hundred texts, in both reply forms and at qualities 1 and 4, must come back whole, so the
  // limits leave room for genuine replies of this size.
  for (int i = 0; i < 500; ++i) texts.push_back("text number " + std::to_string(i) + " with some words");
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--int8"}}) {
    StandinEmbedderd daemon(args);
    EmbedderdClient client = make_client(daemon.url());
    for (std::uint8_t quality : {1, 4}) {
      auto vectors = run_sync(client.embed(texts, quality));
      ASSERT_TRUE(vectors) << vectors.error();
      EXPECT_EQ(vectors->size(), texts.size());
    }
  }
}

TEST(EmbedderdClientCalls, TransportFailuresCarryTheHttpClientsText) {
  ClosedPort closed;
  EmbedderdClient client = make_client(closed.url());
  // Only the prefix, which names the rpc address, is pinned. The rest is the HTTP client's own
  // text.
  const std::string prefix = "error sending request for url (" + closed.url() + "/rpc): ";
  auto e = embed(client);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with(prefix)) << e.error();
  auto r = rerank(client);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
}

}  // namespace
}  // namespace kavo
