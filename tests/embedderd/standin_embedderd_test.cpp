// The stand-in daemon is a test peer; these tests pin what other tests rely on: meaningful,
// deterministic embeddings, overlap reranking and the switches.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "coroutine_run.h"
#include "http_client.h"
#include "model.h"
#include "standin_process.h"

namespace {

using kavo::testing::run_sync;
using kavo::testing::StandinEmbedderd;
using nlohmann::json;

// Cosine similarity computed in double over a's length; a zero vector gives 0/0, which is NaN.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

TEST(StandinModel, EmbeddingsAreDeterministicUnitVectorsOfTheQualityDimension) {
  // Quality 1 and 2 give 384 dimensions; 3, 4 and any other value, including 0 and 200, give 768.
  for (auto [quality, dim] : {std::pair{1u, 384u}, {2u, 384u}, {3u, 768u}, {4u, 768u}, {0u, 768u}, {200u, 768u}}) {
    EXPECT_EQ(standin::dimension_for_quality(quality), dim);
  }
  auto v = standin::embed_text("The quick brown fox", 384);
  ASSERT_EQ(v.size(), 384u);
  // Case and punctuation do not change the vector, so only the words count.
  EXPECT_EQ(v, standin::embed_text("the QUICK brown fox!", 384));
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-6);
  // Text with no words gives the all-zero vector rather than a normalised one.
  auto empty = standin::embed_text("  ...  ", 384);
  EXPECT_EQ(empty, std::vector<float>(384, 0.0f));
}

TEST(StandinModel, TextsSharingWordsAreCloser) {
  auto query = standin::embed_text("how do cats sleep", 768);
  auto near = standin::embed_text("cats sleep most of the day", 768);
  auto far = standin::embed_text("stock markets fell sharply", 768);
  // The words shared with the query must raise the cosine by more than 0.2 over an unrelated text.
  EXPECT_GT(cosine(query, near), cosine(query, far) + 0.2);
}

TEST(StandinModel, OverlapScoresAreTheShareOfQueryWords) {
  EXPECT_FLOAT_EQ(standin::overlap_score("fast dogs", "dogs run fast"), 1.0f);
  // Query words are counted once each: "fast red dogs dogs" has three distinct words and only
  // "red" occurs in the document, giving 1/3.
  EXPECT_FLOAT_EQ(standin::overlap_score("fast red dogs dogs", "red cars"), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(standin::overlap_score("fast dogs", "cats"), 0.0f);
  EXPECT_FLOAT_EQ(standin::overlap_score("", "cats"), 0.0f);
}

TEST(StandinModel, Int8AndHalfFormsStayCloseToTheVector) {
  auto v = standin::embed_text("quantize me please", 384);
  auto q = standin::quantize_int8(v);
  ASSERT_EQ(q.values.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_GE(q.values[i], -127);
    EXPECT_LE(q.values[i], 127);
    // scale / 127 is one quantisation step, so each int8 value times that step must land within
    // one step of the float it came from.
    EXPECT_NEAR(q.values[i] * (q.scale / 127.0f), v[i], q.scale / 127.0f);
    EXPECT_NEAR(standin::round_to_half(v[i]), v[i], 1e-3);
  }
  // An all-zero vector still gets a small positive scale, 1e-10, rather than 0.
  EXPECT_FLOAT_EQ(standin::quantize_int8(std::vector<float>(3, 0.0f)).scale, 1e-10f);
  // 0.0999755859375 is the half-precision value nearest to 0.1, so round_to_half rounds to fp16
  // and widens back to float.
  EXPECT_EQ(standin::round_to_half(0.1f), 0.0999755859375f);
}

// One JSON-RPC POST to the daemon; returns the status and the body.
std::pair<int, std::string> post(const StandinEmbedderd& d, const std::string& body) {
  // A fresh client per call; transport failures become runtime_error, while any HTTP status is
  // returned to the caller.
  auto client = kavo::http::HttpClient::create({});
  kavo::http::Request r;
  r.method = "POST";
  r.url = d.url() + "/rpc";
  r.body = body;
  r.content_type = "application/json";
  auto result = run_sync((*client)->send(std::move(r)));
  if (!result) throw std::runtime_error(result.error().message);
  return {result->status, std::move(result->body)};
}

// As post, with the body parsed.
std::pair<int, json> call(const StandinEmbedderd& d, const std::string& body) {
  auto [status, text] = post(d, body);
  // With exceptions off, nlohmann returns a discarded value for text that is not JSON instead of
  // throwing, so callers can still check the status.
  return {status, json::parse(text, nullptr, false)};
}

const std::string kEmbed =
    R"({"id":1,"jsonrpc":"2.0","method":"embed","params":{"quality":1,"texts":["alpha beta","gamma"]}})";
// Against "red fox jumps", c holds all three words (score 1), b two (2/3) and a none, giving the
// order c, b, a.
const std::string kRerank =
    R"({"id":1,"jsonrpc":"2.0","method":"rerank","params":{"docs":[{"id":"a","text":"nothing here"},)"
    R"({"id":"b","text":"red fox"},{"id":"c","text":"the red fox jumps"}],"query":"red fox jumps"}})";

TEST(StandinDaemon, EmbedRepliesInTheFp16OrInt8Form) {
  StandinEmbedderd fp16;
  auto [status, reply] = call(fp16, kEmbed);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply["id"], 1);
  const json& result = reply["result"];
  EXPECT_EQ(result["precision"], "fp16");
  ASSERT_EQ(result["embeddings"].size(), 2u);
  EXPECT_EQ(result["embeddings"][0]["values"].size(), 384u);
  auto expected = standin::embed_text("alpha beta", 384);
  for (std::size_t i = 0; i < 384; ++i) {
    // The fp16 reply must carry exactly the half-rounded values of the local embedding.
    EXPECT_EQ(result["embeddings"][0]["values"][i].get<float>(), standin::round_to_half(expected[i]));
  }

  StandinEmbedderd int8({"--int8"});
  auto [status8, reply8] = call(int8, kEmbed);
  EXPECT_EQ(status8, 200);
  EXPECT_EQ(reply8["result"]["precision"], "int8");
  // Entry 1 is the embedding of "gamma", the second text in kEmbed.
  const json& entry = reply8["result"]["embeddings"][1];
  auto q = standin::quantize_int8(standin::embed_text("gamma", 384));
  EXPECT_EQ(entry["scale"].get<float>(), q.scale);
  EXPECT_EQ(entry["values"].get<std::vector<int>>(), q.values);
}

TEST(StandinDaemon, RerankOrdersByOverlapAndHonoursTopK) {
  StandinEmbedderd daemon;
  auto [status, reply] = call(daemon, kRerank);
  EXPECT_EQ(status, 200);
  json ids = json::array();
  for (const auto& h : reply["result"]) ids.push_back(h["id"]);
  EXPECT_EQ(ids, json({"c", "b", "a"}));
  EXPECT_EQ(reply["result"][0]["score"], 1.0);

  std::string limited = kRerank;
  // A zero-length replace inserts "top_k":1, just before the "query" key, keeping the JSON valid.
  limited.replace(limited.find(R"("query")"), 0, R"("top_k":1,)");
  auto [_, top] = call(daemon, limited);
  ASSERT_EQ(top["result"].size(), 1u);
  EXPECT_EQ(top["result"][0]["id"], "c");
}

TEST(StandinDaemon, RejectsBadCallsWithJsonRpcErrors) {
  StandinEmbedderd daemon;
  struct Case {
    std::string body;
    int code;
  };
  // The standard JSON-RPC 2.0 codes: -32700 for unparsable text, -32600 for a request that is not
  // an object, -32601 for an unknown method, -32602 for bad params; every one still comes back
  // with HTTP 200.
  const Case cases[] = {
      {"{not json", -32700},
      {R"([1,2])", -32600},
      {R"({"id":1,"jsonrpc":"2.0","method":"summon"})", -32601},
      {R"({"id":1,"jsonrpc":"2.0","method":"embed","params":{"quality":-1,"texts":[]}})", -32602},
      {R"({"id":1,"jsonrpc":"2.0","method":"embed","params":{"quality":1,"texts":[3]}})", -32602},
      {R"({"id":1,"jsonrpc":"2.0","method":"rerank","params":{"docs":[{"id":"a"}],"query":"q"}})", -32602},
  };
  for (const auto& c : cases) {
    auto [status, reply] = call(daemon, c.body);
    EXPECT_EQ(status, 200) << c.body;
    EXPECT_EQ(reply["error"]["code"], c.code) << c.body;
  }
}

TEST(StandinDaemon, SwitchesForLoadingErrorsAndRawReplies) {
  // --loading-posts 1 answers the first POST with 404 and later ones normally.
  StandinEmbedderd loading({"--loading-posts", "1"});
  EXPECT_EQ(call(loading, kEmbed).first, 404);
  EXPECT_EQ(call(loading, kEmbed).first, 200);

  StandinEmbedderd failing({"--error-code", "7", "--error-message", "boom"});
  auto [status, reply] = call(failing, kRerank);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply["error"], json({{"code", 7}, {"message", "boom"}}));
  EXPECT_FALSE(reply.contains("result"));

  // --rpc-status and --rpc-body replace the reply verbatim, whatever the method.
  StandinEmbedderd raw({"--rpc-status", "500", "--rpc-body", R"({"odd":true})"});
  auto [raw_status, raw_reply] = call(raw, kEmbed);
  EXPECT_EQ(raw_status, 500);
  EXPECT_EQ(raw_reply, json({{"odd", true}}));
}

TEST(StandinDaemon, OnlyMethodLimitsTheReplySwitchesToThatMethod) {
  StandinEmbedderd failing(
      {"--only-method", "rerank", "--loading-posts", "1", "--error-code", "7", "--error-message", "boom"});
  auto [embed_status, embedded] = call(failing, kEmbed);
  EXPECT_EQ(embed_status, 200);
  EXPECT_EQ(embedded["result"]["embeddings"].size(), 2u);
  EXPECT_EQ(call(failing, kRerank).first, 404);  // the embed did not use up the loading post
  auto [status, reply] = call(failing, kRerank);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply["error"], json({{"code", 7}, {"message", "boom"}}));
  EXPECT_EQ(call(failing, kEmbed).second["result"]["embeddings"].size(), 2u);

  const std::string body = R"({"id":1,"jsonrpc":"2.0","result":[{"id":"x","score":2.5}]})";
  // The scripted body answers rerank only; embed still gets a computed fp16 reply.
  StandinEmbedderd scripted({"--only-method", "rerank", "--rpc-status", "200", "--rpc-body", body});
  EXPECT_EQ(call(scripted, kRerank).second, json::parse(body));
  EXPECT_EQ(call(scripted, kEmbed).second["result"]["precision"], "fp16");
}

TEST(StandinDaemon, PadReplyAppendsSpacesToTheScriptedRepliesOnly) {
  StandinEmbedderd plain;
  // --only-method rerank leaves embed unpadded, while rerank's computed reply gains 100,000 spaces
  // after the JSON.
  StandinEmbedderd padded({"--pad-reply", "100000", "--only-method", "rerank"});
  const std::string rerank = post(plain, kRerank).second;
  auto [status, body] = post(padded, kRerank);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, rerank + std::string(100000, ' '));
  EXPECT_EQ(post(padded, kEmbed).second, post(plain, kEmbed).second);

  StandinEmbedderd raw({"--pad-reply", "3", "--rpc-body", "{}"});
  EXPECT_EQ(post(raw, kEmbed).second, "{}   ");
}

}  // namespace

namespace {

TEST(StandinDaemon, RefusesBadCommandLinesAndReportsTheBoundAddress) {
  // Covers non-numeric and out-of-range values, statuses 99 and 600, a negative delay, listen
  // addresses missing a host or port or with a port above 65535, a missing argument, an unknown
  // switch, an empty method, padding of -1 or one more than 2^30, and a record path in a missing
  // directory.
  const std::vector<std::vector<std::string>> bad = {
      {"--fail-health", "x"},
      {"--fail-status", "99"},
      {"--rpc-status", "600"},
      {"--delay-ms", "-1"},
      {"--listen", "nohost"},
      {"--listen", ":80"},
      {"--listen", "127.0.0.1:70000"},
      {"--error-code", "1.5"},
      {"--record"},
      {"--what"},
      {"--only-method", ""},
      {"--pad-reply", "-1"},
      {"--pad-reply", "1073741825"},
      {"--record", "/nonexistent-dir/record.jsonl"},
  };
  for (const auto& args : bad) {
    EXPECT_THROW(StandinEmbedderd{args}, std::runtime_error) << args[0];
  }
  // Port 0 lets the system pick a free port; address() must report the port actually bound.
  StandinEmbedderd daemon({"--listen", "127.0.0.1:0"});
  EXPECT_TRUE(daemon.address().starts_with("127.0.0.1:")) << daemon.address();
  EXPECT_NE(daemon.address(), "127.0.0.1:0");
}

}  // namespace
