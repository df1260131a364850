// index.add, index.get, index.count, search, embed and rerank through the dispatcher, on a
// whole state over a temporary data directory with the stand-in daemon recording every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/index.h"
#include "pelm/testing/simulated_disk.h"
#include "retrieval/quantized_vector.h"
#include "json_rpc.h"
#include "service_fixture.h"

namespace kavo {
namespace {

using nlohmann::json;
using testing::rpc_error_text;
using testing::Service;

// The stored rows of one document, read through the namespace's store.
std::optional<storage::StoredDocWithMeta> stored(Service& service, const std::string& ns, const std::string& id) {
  // Runs load_all inside the namespace's lock; the outer result is whether the namespace was found
  // and the inner one whether the load succeeded, and both are expected to hold.
  auto rows =
      service.state()->namespaces()->with_namespace(ns, [](NamespaceState& s) { return s.storage()->load_all(); });
  EXPECT_TRUE(rows && *rows);
  // Linear scan over every stored row; the first row with a matching id is moved out, so a
  // repeated id would only ever return its first row.
  for (auto& row : **rows)
    if (row.id == id) return std::move(row);
  return std::nullopt;
}

// Builds positional params [docs, ns]: docs must already be JSON array text, and ns is spliced
// between quotes without escaping, so it has to be a plain name.
std::string add_docs(Service& service, const std::string& docs, const std::string& ns = "default") {
  return service.call("index.add", "[" + docs + ",\"" + ns + "\"]");
}

// Collects hit ids in the order the search returned them; callers sort when order is not part of
// the check.
std::vector<std::string> hit_ids(const json& result) {
  std::vector<std::string> ids;
  for (const auto& hit : result["hits"]) ids.push_back(hit["id"]);
  return ids;
}

// Twelve documents give more candidates than the default of ten, so a hit count below twelve shows
// which top_k was actually used.
TEST(IngestSearch, IntegerNamespaceAndSwitchRules) {
  Service service;
  std::string docs = "[";
  for (int i = 0; i < 12; ++i) docs += (i ? "," : "") + fmt::format(R"({{"id":"d{}","text":"cats number {}"}})", i, i);
  ASSERT_EQ(add_docs(service, docs + "]"), R"({"added":12,"namespace":"default","quality":1,"total":12})");

  // Pairs of top_k text and expected hit count. The cases show an integer keeps only its low 32
  // bits: 4294967306 is 2^32 + 10, giving 10, and 4294967296 is 2^32, giving 0. A negative number,
  // a float (even 5.0), a string, null, or 2^64 (too big for 64 bits) falls back to the default of
  // ten.
  const std::pair<const char*, std::size_t> top_ks[] = {
      {"3", 3},    {"4294967306", 10}, {"4294967296", 0}, {"-1", 10}, {"2.5", 10},
      {"5.0", 10}, {R"("5")", 10},     {"null", 10},      {"0", 0},   {"18446744073709551616", 10},
  };
  for (const auto& [top_k, hits] : top_ks) {
    // The fourth argument false turns reranking off, so these counts come from the index alone.
    json result = service.json_call("search", fmt::format(R"(["cats",{},"default",false])", top_k));
    EXPECT_EQ(result["hits"].size(), hits) << top_k;
  }

  struct SearchCase {
    const char* params;
    const char* ns;
    bool reranked;
  };
  // The namespace slot falls back to "default" when it is empty, a number or null. The cases show
  // reranking is off only for the boolean false in the fourth slot or for the object key "rerank";
  // a string "false", a 0, the key "use_reranker" or a missing value all leave it on.
  const SearchCase searches[] = {
      {R"(["cats",1,"",false])", "default", false},
      {R"(["cats",1,5,false])", "default", false},
      {R"(["cats",1,null,"false"])", "default", true},  // only the boolean false turns it off
      {R"(["cats",1,"default",0])", "default", true},
      {R"({"query":"cats","top_k":1,"use_reranker":false})", "default", true},
      {R"({"query":"cats","top_k":1,"rerank":false})", "default", false},
      {R"(["cats",1])", "default", true},
  };
  for (const auto& tc : searches) {
    json result = service.json_call("search", tc.params);
    EXPECT_EQ(result["namespace"], tc.ns) << tc.params;
    EXPECT_EQ(result["reranked"], tc.reranked) << tc.params;
  }

  struct EmbedCase {
    const char* quality;
    int reported;
    const char* mode;
    int dimensions;
  };
  // Quality keeps only its low 8 bits: 258 is 256 + 2, giving 2, while 256 and 768 both give 0. A
  // float, a string, -1 or null falls back to 1. Levels 1 and 2 report 384 dimensions; 3 and
  // above, and 0, report 768, with 0 and every level from 4 up named "Best".
  const EmbedCase embeds[] = {
      {"", 1, "Fast", 384},     {",2", 2, "Balanced", 384},  {",258", 2, "Balanced", 384}, {",3", 3, "Quality", 768},
      {",0", 0, "Best", 768},   {",5", 5, "Best", 768},      {",256", 0, "Best", 768},     {",768", 0, "Best", 768},
      {",2.0", 1, "Fast", 384}, {R"(,"2")", 1, "Fast", 384}, {",-1", 1, "Fast", 384},      {",null", 1, "Fast", 384},
  };
  for (const auto& tc : embeds) {
    json result = service.json_call("embed", fmt::format(R"([["cats"]{}])", tc.quality));
    EXPECT_EQ(result["quality"], tc.reported) << tc.quality;
    EXPECT_EQ(result["mode"], tc.mode) << tc.quality;
    EXPECT_EQ(result["dimensions"], tc.dimensions) << tc.quality;
    // Each vector's length must equal the reported dimension count, because this daemon answers
    // with vectors of the requested size.
    EXPECT_EQ(result["embeddings"][0]["values"].size(), std::size_t(tc.dimensions)) << tc.quality;
  }
}

// Four documents with the same text, so only the filter decides the hits: two carry metadata and
// two encode fields only in their "::"-separated ids.
TEST(IngestSearch, FiltersByMetadataOrIdParts) {
  Service service;
  ASSERT_EQ(add_docs(service, R"([{"id":"alpha::3::x::y","text":"a cat"},
                                  {"id":"m1","text":"a cat","metadata":{"book":"ALPHA"}},
                                  {"id":"m2","text":"a cat","metadata":{"book":"beta"}},
                                  {"id":"beta::1","text":"a cat"}])"),
            R"({"added":4,"namespace":"default","quality":1,"total":4})");
  auto ids = [&](const char* filters) {
    auto found = hit_ids(service.json_call("search", fmt::format(R"(["cat",10,"default",false,{}])", filters)));
    std::sort(found.begin(), found.end());
    return found;
  };
  using Ids = std::vector<std::string>;
  // Matching ignores case: "Alpha" picks up metadata "ALPHA" and also the id whose first part is
  // "alpha", so an id's first part acts as a book.
  EXPECT_EQ(ids(R"({"book":"Alpha"})"), (Ids{"alpha::3::x::y", "m1"}));
  EXPECT_EQ(ids(R"({"book":"beta"})"), (Ids{"beta::1", "m2"}));
  // The id's second part acts as a page, so "page":"3" narrows to the one id with 3 in that
  // position.
  EXPECT_EQ(ids(R"({"book":"Alpha","page":"3"})"), (Ids{"alpha::3::x::y"}));
  const Ids all{"alpha::3::x::y", "beta::1", "m1", "m2"};
  // A non-string value anywhere in the filter drops the whole filter rather than just that key,
  // which is why every document comes back here and in the next case.
  EXPECT_EQ(ids(R"({"book":1})"), all);
  EXPECT_EQ(ids(R"({"book":"Alpha","page":2})"), all);
  EXPECT_EQ(ids(R"({})"), all);
  // A filter that is an array and not an object is ignored, giving every document.
  EXPECT_EQ(ids(R"(["book","Alpha"])"), all);
  // A string filter on a key that neither metadata nor id parts provide matches nothing.
  EXPECT_EQ(ids(R"({"colour":"red"})"), Ids{});
}

// One expected failure: the exact JSON-RPC error code and message, plus what the operation log
// should show afterwards.
struct FailureCase {
  const char* method;
  const char* params;
  int code;
  std::string message;
  const char* started;  // the message of the "started" entry the call leaves open, or none
};

// Each call is checked against the error text and against only the log entries it added, so
// entries from earlier cases cannot hide a stray write.
void expect_failures(Service& service, const std::vector<FailureCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.params);
    const std::size_t before = service.log().size();
    EXPECT_EQ(service.call(tc.method, tc.params), rpc_error_text(tc.code, tc.message));
    auto entries = service.log_since(before);
    // Failures found before an operation starts log nothing at all.
    if (tc.started == nullptr) {
      EXPECT_TRUE(entries.empty()) << json(entries);
    } else {
      // Failures after the start leave exactly one "started" entry and no "failed" or "completed"
      // entry after it.
      ASSERT_EQ(entries.size(), 1u) << json(entries);
      EXPECT_EQ(entries[0]["status"], "started");
      EXPECT_EQ(entries[0]["message"], tc.started);
    }
  }
}

// Shape and type errors come back as -32602 and unknown namespaces as -32004. index.add and search
// name a missing namespace in short forms, while index.count adds "with namespace.create". embed
// logs its "started" entry before it checks its params, which is why even its shape errors leave
// one.
TEST(IngestSearch, ParameterAndNamespaceFailures) {
  Service service;
  const std::string shape = "params must be an array or object";
  expect_failures(
      service,
      {
          {"index.add", R"("x")", -32602, shape, nullptr},
          {"index.add", "[]", -32602, "Invalid docs: invalid type: null, expected a sequence", nullptr},
          {"index.add", "{}", -32602, "Invalid docs: invalid type: null, expected a sequence", nullptr},
          {"index.add", R"([{"id":"a","text":"t"}])", -32602, "Invalid docs: invalid type: map, expected a sequence",
           nullptr},
          {"index.add", R"({"docs":[{"id":"a"}]})", -32602, "Invalid docs: missing field `text`", nullptr},
          {"index.add", R"([[{"text":"t"}]])", -32602, "Invalid docs: missing field `id`", nullptr},
          {"index.add", R"([[["a"]]])", -32602, "Invalid docs: invalid length 1, expected struct Doc with 3 elements",
           nullptr},
          {"index.add", R"([[["a","t",null,1]]])", -32602,
           "Invalid docs: invalid length 4, expected fewer elements in array", nullptr},
          {"index.add", R"([[{"id":"a","text":"t"}],"nope"])", -32004, "Namespace not found: 'nope'. Create it first.",
           nullptr},
          {"index.add", R"([[],"nope"])", -32004, "Namespace not found: 'nope'. Create it first.", nullptr},
          {"index.get", "[]", -32602, "Invalid id: invalid type: null, expected a string", nullptr},
          {"index.get", "[5]", -32602, "Invalid id: invalid type: integer `5`, expected a string", nullptr},
          {"index.get", "true", -32602, shape, nullptr},
          {"index.count", R"(["nope"])", -32004, "Namespace not found: 'nope'. Create it first with namespace.create",
           nullptr},
          {"search", "[]", -32602, "Invalid query: invalid type: null, expected a string", nullptr},
          {"search", R"({"top_k":3})", -32602, "Invalid query: invalid type: null, expected a string", nullptr},
          {"search", "[7]", -32602, "Invalid query: invalid type: integer `7`, expected a string", nullptr},
          {"search", "7", -32602, shape, nullptr},
          {"search", R"(["q",1,"nope"])", -32004, "Namespace not found: 'nope'", "Search 'q' top_k=1"},
          {"rerank", "[]", -32602, "Invalid query: invalid type: null, expected a string", nullptr},
          {"rerank", R"(["q"])", -32602, "Invalid docs: invalid type: null, expected a sequence", nullptr},
          {"rerank", R"(["q",[{"id":"a"}]])", -32602, "Invalid docs: missing field `text`", nullptr},
          {"embed", "5", -32602, shape, "Embedding texts"},
          {"embed", R"("texts")", -32602, shape, "Embedding texts"},
          {"embed", "[]", -32602, "Invalid texts: invalid type: null, expected a sequence", "Embedding texts"},
          {"embed", R"([[1]])", -32602, "Invalid texts: invalid type: integer `1`, expected a string",
           "Embedding texts"},
          {"embed", R"({"texts":"a"})", -32602, R"(Invalid texts: invalid type: string "a", expected a sequence)",
           "Embedding texts"},
      });
  // index.get never fails for a missing namespace or id.
  EXPECT_EQ(service.call("index.get", R"(["a","nope"])"), R"({"id":"a","namespace":"nope","text":null})");
  // With no namespace given, index.get answers for "default", and an unknown id gives text null,
  // not an error.
  EXPECT_EQ(service.call("index.get", R"(["a"])"), R"({"id":"a","namespace":"default","text":null})");
  // None of the rejected calls reached the daemon, so every check above happens before any
  // embedding or reranking request.
  EXPECT_TRUE(service.daemon_calls("embed").empty());
  EXPECT_TRUE(service.daemon_calls("rerank").empty());
}

// Each block builds its own service whose daemon is set up to fail in one way, so the failures
// cannot leak between blocks.
TEST(IngestSearch, DaemonFailures) {
  const std::string boom = "embedderd embed error 7: boom";
  {
    // Every daemon method answers with error 7 "boom"; the service wraps that message once more
    // for each layer it passes through.
    Service failing({"--error-code", "7", "--error-message", "boom"});
    const std::string embed_failed = "embedderd embed failed: " + boom;
    expect_failures(failing, {
                                 {"index.add", R"([[{"id":"a","text":"t"}]])", -32000, embed_failed, "Add 1 docs"},
                                 {"search", R"(["q"])", -32000, embed_failed, "Search 'q' top_k=10"},
                                 {"rerank", R"(["q",[{"id":"a","text":"t"}]])", -32000,
                                  "embedderd rerank failed: embedderd rerank error 7: boom", "Rerank 1 docs for 'q'"},
                             });
    // embed is checked apart from the table because, unlike the other methods, it logs a "failed"
    // entry after its "started" one.
    const std::size_t before = failing.log().size();
    EXPECT_EQ(failing.call("embed", R"([["t"]])"), rpc_error_text(-32000, embed_failed));
    auto entries = failing.log_since(before);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], json({{"message", "Embedding failed: " + embed_failed},
                                {"metadata", json::object()},
                                {"namespace", "default"},
                                {"operation", "embed"},
                                {"status", "failed"}}));
    // The failed add stored nothing: the namespace still counts zero documents.
    EXPECT_EQ(failing.call("index.count", "[]"), R"({"count":0,"namespace":"default","quality":1})");
  }
  {
    // The daemon first answers as still loading; the service reports that as an error, and the
    // next call, made once loading is over, succeeds.
    Service loading({"--loading-posts", "1"});
    EXPECT_EQ(loading.call("embed", R"([["t"]])"),
              rpc_error_text(-32000, "embedderd is still loading models — please wait and retry"));
    EXPECT_EQ(loading.json_call("embed", R"([["t"]])")["embeddings"].size(), 1u);
  }
  {
    // Only rerank fails here, so adding the document, which needs embeddings, still works.
    Service rerank_failing({"--only-method", "rerank", "--error-code", "7", "--error-message", "boom"});
    ASSERT_EQ(add_docs(rerank_failing, R"([{"id":"a","text":"red fox"}])"),
              R"({"added":1,"namespace":"default","quality":1,"total":1})");
    // With reranking on by default, a rerank failure fails the whole search rather than falling
    // back to the index order.
    expect_failures(rerank_failing,
                    {
                        {"search", R"(["fox",1])", -32000, "embedderd rerank failed: embedderd rerank error 7: boom",
                         "Search 'fox' top_k=1"},
                    });
    // With reranking turned off, the same search succeeds from the index alone.
    EXPECT_EQ(hit_ids(rerank_failing.json_call("search", R"(["fox",1,"default",false])")),
              std::vector<std::string>{"a"});
  }
}

// The daemon answers every embed with an empty list, so no text gets a vector back.
TEST(IngestSearch, UnansweredTextsGiveEmptyVectors) {
  Service service({"--only-method", "embed", "--rpc-status", "200", "--rpc-body",
                   R"({"jsonrpc":"2.0","id":1,"result":{"embeddings":[],"precision":"fp16"}})"});
  // Each unanswered text still gets an entry, with no values. At quality 1 the entry is int8 and
  // carries a tiny positive scale, not zero; the fp16 the daemon named is not used at this level.
  EXPECT_EQ(service.call("embed", R"([["x"]])"),
            R"({"dimensions":384,"embeddings":[{"precision":"int8","scale":1.000000013351432e-10,"values":[]}],)"
            R"("mode":"Fast","precision":"int8","quality":1})");
  // At quality 2 the daemon's fp16 precision is passed through and no scale is given.
  EXPECT_EQ(
      service.call("embed", R"([["x"],2])"),
      R"({"dimensions":384,"embeddings":[{"precision":"fp16","values":[]}],"mode":"Balanced","precision":"fp16","quality":2})");
  // An empty vector fails the dimension check against the level's 384, for the query as for the
  // documents, after the operation has logged its start.
  expect_failures(service, {
                               {"search", R"(["x"])", -32000, "Query dimension mismatch: expected 384, got 0",
                                "Search 'x' top_k=10"},
                               {"index.add", R"([[{"id":"a","text":"x"}]])", -32000,
                                "Vector dimension mismatch: expected 384, got 0", "Add 1 docs"},
                           });
  // The rejected add left nothing behind in either the count or the store.
  EXPECT_EQ(service.call("index.count", "[]"), R"({"count":0,"namespace":"default","quality":1})");
  EXPECT_EQ(service.call("index.get", R"(["a"])"), R"({"id":"a","namespace":"default","text":null})");
}

// The daemon holds each embedding for 1.5 seconds, which gives the main thread time to remove the
// namespace while a call is inside it.
TEST(IngestSearch, ANamespaceRemovedDuringTheEmbeddingIsReportedInTheLongForm) {
  Service service({"--only-method", "embed", "--delay-ms", "1500"});
  NamespaceManager& namespaces = *service.state()->namespaces();
  struct Case {
    const char* method;
    std::string params;
    std::string expected;
  };
  const std::string long_form = "Namespace not found: 'gone'. Create it first with namespace.create";
  // Both calls report the long form of the message; index.add sends it with -32000 and search with
  // -32004.
  const Case cases[] = {
      {"index.add", R"([[{"id":"a","text":"first words"}],"gone"])", rpc_error_text(-32000, long_form)},
      {"search", R"(["other words",3,"gone"])", rpc_error_text(-32004, long_form)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    // The namespace is created again in every round because the round before removed it.
    ASSERT_TRUE(namespaces.create("gone", 1).value());
    const std::size_t embeds = service.daemon_calls("embed").size();
    std::string reply;
    // The request goes straight to the dispatcher on its own io_context and thread, so the main
    // thread stays free to remove the namespace while the call waits on the daemon.
    std::thread caller([&] {
      boost::asio::io_context io;
      rpc::JsonRpcRequest request{"2.0", 1, tc.method, kjson::parse(tc.params).value()};
      json body = kjson::parse(testing::run_on(io, server::dispatch(api::MethodTable::builtin(), service.state(), {},
                                                                    std::move(request)))
                                   .to_json())
                      .value();
      // Keeps whichever of result or error the reply carries, as text, to compare with the
      // expected error.
      reply = kjson::to_string(body.contains("result") ? body["result"] : body["error"]);
    });
    // The daemon holds the embedding for a second; the namespace goes meanwhile.
    for (int i = 0; i < 1000 && service.daemon_calls("embed").size() == embeds; ++i) {
      // Polls every 5 ms, for at most 1000 rounds (5 seconds), until the daemon has recorded the
      // new embed request; only then is the namespace removed, so the removal falls inside the
      // embedding.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(namespaces.remove("gone").value().deleted);
    caller.join();
    EXPECT_EQ(reply, tc.expected);
    // The call ends with its "started" entry as the last one in the log, with no "completed" or
    // "failed" entry after it.
    const json last = service.log().back();
    EXPECT_EQ(last["status"], "started") << last;
  }
}

// The daemon always sends the same three fp16 vectors, one of them all zeros and one shorter than
// the others.
TEST(IngestSearch, EmbedValues) {
  Service service({"--only-method", "embed", "--rpc-status", "200", "--rpc-body",
                   R"({"jsonrpc":"2.0","id":1,"result":{"precision":"fp16","embeddings":[)"
                   R"({"values":[0.5,-1.0,0.25]},{"values":[0,0,0]},{"values":[1.1,0.55]}]}})"});
  // Without a quality the level is 1, which turns each vector into int8 with its own scale.
  json int8 = service.json_call("embed", R"({"texts":["a","b","c"]})");
  // The scale is the largest absolute component, and each value is rounded from component / scale
  // x 127. For [0.5,-1,0.25] the scale is 1, giving 63.5→64, -127 and 31.75→32. For [1.1,0.55] it
  // is 1.1, giving 127 and 63.5→64. The all-zero vector keeps zeros under a tiny scale. Scales
  // appear as floats widened to double.
  EXPECT_EQ(kjson::to_string(int8["embeddings"]),
            R"([{"precision":"int8","scale":1.0,"values":[64,-127,32]},)"
            R"({"precision":"int8","scale":1.000000013351432e-10,"values":[0,0,0]},)"
            R"({"precision":"int8","scale":1.100000023841858,"values":[127,64]}])");
  // Quality 4 keeps the daemon's fp16 values, widened from float to double as printed.
  json fp16 = service.json_call("embed", R"([["a","b","c"],4])");
  EXPECT_EQ(kjson::to_string(fp16["embeddings"]),
            R"([{"precision":"fp16","values":[0.5,-1.0,0.25]},{"precision":"fp16","values":[0.0,0.0,0.0]},)"
            R"({"precision":"fp16","values":[1.100000023841858,0.550000011920929]}])");
  EXPECT_EQ(fp16["dimensions"], 768);  // the level's, not the vectors'
  ASSERT_EQ(service.daemon_calls("embed").size(), 2u);
  // The second daemon request carries the quality the caller asked for.
  EXPECT_EQ(service.daemon_calls("embed")[1]["params"]["quality"], 4);
}

// A daemon reply with a component too large for a float (1e300 reads as an infinity) must not
// outlive the daemon's fault: the text is asked for again and the cache does not count it. A
// finite reply of the same shape is the control: cached once, served from the cache after.
TEST(IngestSearch, AnEmbeddingThatIsNotFiniteIsNeverCached) {
  // One case per first component: how many embed requests two identical calls should make, and how
  // many entries the cache should then hold.
  struct Case {
    const char* label;
    const char* first_component;
    std::size_t daemon_calls;
    int cached;
  };
  const Case cases[] = {
      {"finite", "0.5", 1, 1},
      {"overflowing", "1e300", 2, 0},
      {"overflowing negative", "-1e300", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string values = c.first_component;
    // 1 + 383 components make the 384 that level 1 expects, so only the first component differs
    // between the cases.
    for (int i = 1; i < 384; ++i) values += ",0.25";
    Service service(
        {"--only-method", "embed", "--rpc-status", "200", "--rpc-body",
         R"({"jsonrpc":"2.0","id":1,"result":{"precision":"fp16","embeddings":[{"values":[)" + values + "]}]}}"});
    // The same text twice: a cached first answer spares the second call a daemon request.
    for (int i = 0; i < 2; ++i) {
      json embedded = service.json_call("embed", R"({"texts":["same text"]})");
      ASSERT_EQ(embedded["embeddings"].size(), 1u) << embedded;
    }
    // The finite answer is served from the cache on the second call; an infinite one is asked for
    // again each time.
    EXPECT_EQ(service.daemon_calls("embed").size(), c.daemon_calls);
    EXPECT_EQ(service.json_call("cache.stats", "")["count"], c.cached);
  }
}

TEST(IngestSearch, LogEntriesOfEachPath) {
  Service service;
  // Runs one call that must succeed and compares only the log entries that call added, in order.
  auto expect_log = [&](const char* method, const std::string& params, const std::vector<json>& expected) {
    const std::size_t before = service.log().size();
    json outcome = service.json_call(method, params);
    EXPECT_FALSE(outcome.contains("code")) << outcome;
    EXPECT_EQ(json(service.log_since(before)), json(expected)) << method << " " << params;
  };
  // One log entry with the five fields the service writes: message, metadata, namespace, operation
  // and status.
  auto entry = [](const char* operation, const char* status, const char* ns, const std::string& message,
                  json metadata) {
    return json{{"message", message},
                {"metadata", std::move(metadata)},
                {"namespace", ns},
                {"operation", operation},
                {"status", status}};
  };
  // An empty add still logs a "started" entry and then completes with "No docs to add".
  expect_log("index.add", "[[]]",
             {entry("add_docs", "started", "default", "Add 0 docs", json::object()),
              entry("add_docs", "completed", "default", "No docs to add", {{"added", 0}})});
  expect_log("embed", "[[]]",
             {entry("embed", "started", "default", "Embedding texts", json::object()),
              entry("embed", "completed", "default", "Embedded 0 texts with Q1", {{"quality", 1}, {"text_count", 0}})});
  expect_log("rerank", R"(["q",[]])",
             {entry("rerank", "started", "default", "Rerank 0 docs for 'q'", json::object()),
              entry("rerank", "completed", "default", "Reranked 0 docs, returned 0",
                    {{"doc_count", 0}, {"query", "q"}, {"returned", 0}})});
  // Empty lists reach neither the cache nor the daemon.
  EXPECT_TRUE(service.daemon_calls("embed").empty());
  EXPECT_TRUE(service.daemon_calls("rerank").empty());

  expect_log("index.add", R"([[{"id":"a","text":"red fox"},["b","blue fox"]]])",
             {entry("add_docs", "started", "default", "Add 2 docs", json::object()),
              entry("add_docs", "completed", "default", "Added 2 docs (total: 2)", {{"added", 2}, {"total", 2}})});
  // The message names the quality level in use, here Q3, and the metadata records the level and
  // the number of texts.
  expect_log("embed", R"([["red","fox"],3])",
             {entry("embed", "started", "default", "Embedding texts", json::object()),
              entry("embed", "completed", "default", "Embedded 2 texts with Q3", {{"quality", 3}, {"text_count", 2}})});
  // Reranking is on by default here, and the completed entry records that along with the hit
  // count.
  expect_log("search", R"(["red fox",1])",
             {entry("search", "started", "default", "Search 'red fox' top_k=1", json::object()),
              entry("search", "completed", "default", "Search returned 1 hits",
                    {{"hits", 1}, {"query", "red fox"}, {"reranked", true}})});
  expect_log("rerank", R"(["red",[["x","red"],["y","blue"]],1])",
             {entry("rerank", "started", "default", "Rerank 2 docs for 'red'", json::object()),
              entry("rerank", "completed", "default", "Reranked 2 docs, returned 1",
                    {{"doc_count", 2}, {"query", "red"}, {"returned", 1}})});
  // index.get and index.count write no log entries at all.
  expect_log("index.get", R"(["a"])", {});
  expect_log("index.count", "[]", {});
  // top_k 0 with reranking on: no pair, so no rerank request, and "reranked" stays true.
  const std::size_t reranks = service.daemon_calls("rerank").size();
  // With top_k 0 there is no candidate to pair with the query, so no rerank request is sent, yet
  // "reranked" still reports true because reranking was asked for.
  EXPECT_EQ(service.call("search", R"(["red",0])"), R"({"hits":[],"namespace":"default","quality":1,"reranked":true})");
  EXPECT_EQ(service.daemon_calls("rerank").size(), reranks);
}

// A first add of "x" makes the store non-empty, so the total of 2 shows the duplicate "a" counted
// once in storage, while "added" counts both input documents.
TEST(IngestSearch, DuplicateIdsInOneAddKeepTheLaterDocument) {
  Service service;
  ASSERT_EQ(add_docs(service, R"([{"id":"x","text":"zebra"}])"),
            R"({"added":1,"namespace":"default","quality":1,"total":1})");
  EXPECT_EQ(add_docs(service, R"([{"id":"a","text":"first text","metadata":{"n":1}},{"id":"a","text":"second text"}])"),
            R"({"added":2,"namespace":"default","quality":1,"total":2})");
  EXPECT_EQ(service.call("index.get", R"(["a"])"), R"({"id":"a","namespace":"default","text":"second text"})");

  // Embeds the later text again through the cache, so the vector is the same one the add used.
  std::vector<std::string> texts = {"second text"};
  auto embedded = testing::run_on(service.io(), service.state()->embed_cached(texts, 1));
  ASSERT_TRUE(embedded);
  // The index keeps vectors quantized, so the expected vector is the embedding after an int8 round
  // trip and not the raw floats.
  const auto expected = retrieval::QuantizedVector::from_f32((*embedded)[0], false).to_f32();
  auto in_index = service.state()->namespaces()->with_namespace(
      "default", [](NamespaceState& s) { return s.index().get_vector("a"); });
  ASSERT_TRUE(in_index && *in_index);
  EXPECT_EQ(**in_index, expected);
  // The store agrees with the index: the later text, the same vector, and no metadata taken over
  // from the earlier document.
  auto row = stored(service, "default", "a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text, "second text");
  EXPECT_EQ(row->vector, expected);
  EXPECT_EQ(row->metadata, std::nullopt);  // the later document had none
  json hit = service.json_call("search", R"(["second text",1,"default",false])")["hits"][0];
  EXPECT_EQ(hit["id"], "a");
  EXPECT_FALSE(hit.contains("metadata"));
}

// The data directory outlives both services, so the second one reads what the first left on disk.
TEST(IngestSearch, MetadataNullWritesNoMetaRowAndAReAddDropsTheOldOne) {
  testing::TempDataDir dir;
  {
    // A block scope closes this service before the second one opens the same directory.
    Service service({}, dir.path());
    ASSERT_EQ(
        add_docs(service, R"([{"id":"n","text":"t","metadata":null},{"id":"k","text":"t","metadata":{"book":"x"}}])"),
        R"({"added":2,"namespace":"default","quality":1,"total":2})");
    EXPECT_EQ(stored(service, "default", "n")->metadata, std::nullopt);
    EXPECT_EQ(stored(service, "default", "k")->metadata, json({{"book", "x"}}));
    // Re-adding "k" without metadata replaces the document and drops its old metadata; the total
    // stays 2.
    ASSERT_EQ(add_docs(service, R"([["k","t"]])"), R"({"added":1,"namespace":"default","quality":1,"total":2})");
    EXPECT_EQ(stored(service, "default", "k")->metadata, std::nullopt);
  }
  Service reopened({}, dir.path());
  EXPECT_EQ(reopened.call("index.count", "[]"), R"({"count":2,"namespace":"default","quality":1})");
  // After reopening, the dropped metadata matches nothing, so it was removed from disk and not
  // just from memory.
  EXPECT_EQ(reopened.call("search", R"(["t",10,"default",false,{"book":"x"}])"),
            R"({"hits":[],"namespace":"default","quality":1,"reranked":false})");
}

// Eight stored documents, plus two index-only entries added below, together make more candidates
// than a rerank request is given.
TEST(IngestSearch, RerankSendsOnlyCandidatesWithText) {
  Service service;
  std::string docs = "[";
  for (int i = 0; i < 8; ++i) docs += (i ? "," : "") + fmt::format(R"({{"id":"t{}","text":"fox number {}"}})", i, i);
  ASSERT_EQ(add_docs(service, docs + "]"), R"({"added":8,"namespace":"default","quality":1,"total":8})");
  // Two index entries without stored text, closest to the query of all.
  std::vector<std::string> texts = {"fox", "fox"};
  // Both vectors come from the text "fox", so these entries sit closer to the query "fox" than any
  // stored document.
  auto vectors = testing::run_on(service.io(), service.state()->embed_cached(texts, 1));
  ASSERT_TRUE(vectors);
  std::vector<std::string> ids = {"v0", "v1"};
  // Writes to the index alone, under the namespace's lock, so v0 and v1 get vectors but no stored
  // text.
  ASSERT_TRUE(
      service.state()
          ->namespaces()
          ->with_namespace("default", [&](NamespaceState& s) { return s.index().add(ids, *vectors).has_value(); })
          .value());

  // top_k 3 with reranking on by default.
  json result = service.json_call("search", R"(["fox",3])");
  ASSERT_EQ(service.daemon_calls("rerank").size(), 1u);
  const json sent = service.daemon_calls("rerank")[0]["params"]["docs"];
  EXPECT_EQ(sent.size(), 4u) << sent;  // 2 x top_k candidates, less the two without text
  for (const auto& doc : sent) {
    EXPECT_TRUE(doc["id"].get<std::string>().starts_with("t")) << doc;
    // Each document sent carries its own stored text, which ties the id's number to the text's
    // number.
    EXPECT_EQ(doc["text"], "fox number " + doc["id"].get<std::string>().substr(1));
  }
  EXPECT_EQ(result["hits"].size(), 3u);
  // The two text-less entries are kept out of the hits as well as the request.
  for (const auto& hit : result["hits"]) EXPECT_FALSE(hit["text"].is_null()) << hit;
}

// Here every index entry lacks stored text, so reranking has nothing to send.
TEST(IngestSearch, CandidatesWithoutTextAreNotReranked) {
  Service service;
  std::vector<std::string> texts = {"fox one", "fox two", "hen"};
  auto vectors = testing::run_on(service.io(), service.state()->embed_cached(texts, 1));
  ASSERT_TRUE(vectors);
  std::vector<std::string> ids = {"v0", "v1", "v2"};
  ASSERT_TRUE(
      service.state()
          ->namespaces()
          ->with_namespace("default", [&](NamespaceState& s) { return s.index().add(ids, *vectors).has_value(); })
          .value());
  // Asks once with reranking off and once with it on, to compare the two.
  json plain = service.json_call("search", R"(["fox",2,"default",false])");
  json asked = service.json_call("search", R"(["fox",2])");
  EXPECT_TRUE(service.daemon_calls("rerank").empty());
  // No request was made, yet "reranked" stays true and the hits equal the plain index order and
  // scores.
  EXPECT_EQ(asked["reranked"], true);
  EXPECT_EQ(asked["hits"], plain["hits"]);
  ASSERT_EQ(asked["hits"].size(), 2u);
  for (const auto& hit : asked["hits"]) EXPECT_TRUE(hit["text"].is_null()) << hit;
}

TEST(IngestSearch, RerankedHitsKeepTheirCandidatesMetadata) {
  // The daemon's reply holds a score too large for a float (1e39), an id that was never a
  // candidate, its own metadata for "a", and "b" a second time.
  Service service({"--only-method", "rerank", "--rpc-status", "200", "--rpc-body",
                   R"({"jsonrpc":"2.0","id":1,"result":[{"id":"b","score":1e39},{"id":"zzz","score":0.5},)"
                   R"({"id":"a","score":0.25,"metadata":{"from":"daemon"}},{"id":"b","score":0.1}]})"});
  ASSERT_EQ(
      add_docs(
          service,
          R"([{"id":"a","text":"red fox","metadata":{"book":"A"}},{"id":"b","text":"red hen","metadata":{"book":"B"}},["c","red cow"]])"),
      R"({"added":3,"namespace":"default","quality":1,"total":3})");
  // Hits follow the daemon's order but keep each candidate's text and metadata. The unknown id and
  // the repeated "b" are dropped, the daemon's metadata for "a" is replaced, and the score that
  // overflows a float comes back null. "c", which the daemon never ranked, is left out.
  EXPECT_EQ(
      service.call("search", R"(["red",10])"),
      R"({"hits":[{"id":"b","metadata":{"book":"B"},"score":null,"text":"red hen"},)"
      R"({"id":"a","metadata":{"book":"A"},"score":0.25,"text":"red fox"}],"namespace":"default","quality":1,"reranked":true})");
  // top_k 1 keeps only the first ranked hit.
  EXPECT_EQ(
      service.call("search", R"(["red",1])"),
      R"({"hits":[{"id":"b","metadata":{"book":"B"},"score":null,"text":"red hen"}],"namespace":"default","quality":1,"reranked":true})");
  // The rerank method keeps the daemon's list as it came, only cut to top_k.
  EXPECT_EQ(service.call("rerank", R"(["red",[{"id":"a","text":"red fox","metadata":{"k":1}}]])"),
            R"([{"id":"b","score":null},{"id":"zzz","score":0.5},{"id":"a","metadata":{"from":"daemon"},"score":0.25},)"
            R"({"id":"b","score":0.10000000149011612}])");
  EXPECT_EQ(service.call("rerank", R"(["red",[["a","red fox"]],2])"),
            R"([{"id":"b","score":null},{"id":"zzz","score":0.5}])");
  // top_k 0 returns an empty list.
  EXPECT_EQ(service.call("rerank", R"(["red",[["a","red fox"]],0])"), "[]");
}

// A namespace whose "rag.pelm" the engine refuses is loaded without a store: every method
// still answers from its index, nothing reads or removes the refused file, and the texts
// it never stored come back null.
TEST(IngestSearch, ANamespaceWithoutAStoreServesFromItsIndexAlone) {
  // Files the engine cannot open as a store must stay untouched, which the last lines of the test
  // check byte for byte.
  testing::TempDataDir dir;
  const auto refused = dir.path() / "mem" / "q1" / "rag.pelm";
  std::filesystem::create_directories(refused.parent_path());
  const std::string garbage(8192, 'x');
  // 8192 bytes of 'x' written where the "mem" namespace keeps its store at quality 1.
  std::ofstream(refused) << garbage;
  Service service({}, dir.path());
  // The service still loads "mem", with a null store pointer instead of failing.
  ASSERT_TRUE(service.state()
                  ->namespaces()
                  ->with_namespace("mem", [](NamespaceState& s) { return s.storage() == nullptr; })
                  .value());

  // Adds succeed and are counted by the index alone.
  EXPECT_EQ(add_docs(service, R"([{"id":"a","text":"red fox","metadata":{"book":"x"}},["b","red hen"]])", "mem"),
            R"({"added":2,"namespace":"mem","quality":1,"total":2})");
  EXPECT_EQ(service.call("index.count", R"(["mem"])"), R"({"count":2,"namespace":"mem","quality":1})");
  // Without a store there is no text to return, so get answers null for a document that was just
  // added.
  EXPECT_EQ(service.call("index.get", R"(["a","mem"])"), R"({"id":"a","namespace":"mem","text":null})");

  // No stored text, so no rerank request: index order and scores, "reranked" still true.
  json plain = service.json_call("search", R"(["red fox",5,"mem",false])");
  json asked = service.json_call("search", R"(["red fox",5,"mem"])");
  EXPECT_TRUE(service.daemon_calls("rerank").empty());
  EXPECT_EQ(asked["reranked"], true);
  EXPECT_EQ(asked["hits"], plain["hits"]);
  ASSERT_EQ(hit_ids(asked), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(asked["hits"][0]["metadata"], json({{"book", "x"}}));
  for (const auto& hit : asked["hits"]) EXPECT_TRUE(hit["text"].is_null()) << hit;
  // Metadata filtering still works, ignoring case as elsewhere, so the metadata is kept outside
  // the store.
  EXPECT_EQ(hit_ids(service.json_call("search", R"(["red",5,"mem",false,{"book":"X"}])")),
            std::vector<std::string>{"a"});

  struct Step {
    const char* method;
    const char* params;
    std::string reply;
    std::size_t count_after;
  };
  // Each step gives its reply and the count it must leave: a second delete reports false, clear
  // empties the index, an add after the clear starts from one, and delete_db leaves nothing.
  const Step steps[] = {
      {"index.delete", R"(["a","mem"])", R"({"deleted":true,"id":"a","namespace":"mem"})", 1},
      {"index.delete", R"(["a","mem"])", R"({"deleted":false,"id":"a","namespace":"mem"})", 1},
      {"index.clear", R"(["mem"])", R"({"cleared":true,"namespace":"mem"})", 0},
      {"index.add", R"([[["c","blue cow"]],"mem"])", R"({"added":1,"namespace":"mem","quality":1,"total":1})", 1},
      {"index.delete_db", R"(["mem"])", R"({"deleted":true,"namespace":"mem"})", 0},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(service.call(step.method, step.params), step.reply) << step.method << " " << step.params;
    EXPECT_EQ(service.json_call("index.count", R"(["mem"])")["count"], step.count_after) << step.method;
  }
  // Even after delete_db the refused file holds exactly the bytes written at the start.
  std::ifstream in(refused, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

// Fifty rounds of two threads adding the same id at once, to catch any interleaving that leaves
// the index and store disagreeing.
TEST(IngestSearch, ConcurrentAddsOfOneIdLeaveStoreAndIndexAgreeing) {
  Service service;
  // Dispatches straight on the caller's io_context, so each thread can run its own request at the
  // same time as the other.
  auto call_on = [&](boost::asio::io_context& io, const std::string& method, const std::string& params) {
    rpc::JsonRpcRequest request{"2.0", 1, method, kjson::parse(params).value()};
    return testing::run_on(io, server::dispatch(api::MethodTable::builtin(), service.state(), {}, std::move(request)))
        .to_json();
  };
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::string replies[2];
    std::thread writers[2];
    for (int w = 0; w < 2; ++w) {
      writers[w] = std::thread([&, w] {
        boost::asio::io_context io;
        const char* v = w == 0 ? "A" : "B";
        replies[w] = call_on(io, "index.add",
                             fmt::format(R"([[{{"id":"same","text":"text {}","metadata":{{"v":"{}"}}}}]])", v, v));
      });
    }
    for (auto& t : writers) t.join();
    // Each add succeeds and reports one document, whichever of the two ends up kept.
    for (const auto& reply : replies) EXPECT_NE(reply.find(R"("added":1)"), std::string::npos) << reply;

    const json got = service.json_call("index.get", R"(["same"])");
    // Whichever text the store kept names the winner; the checks below need its metadata to match.
    const std::string winner = got["text"] == "text A" ? "A" : "B";
    ASSERT_EQ(got["text"], "text " + winner);
    for (const char* v : {"A", "B"}) {
      json hits = service.json_call("search", fmt::format(R"(["text",5,"default",false,{{"v":"{}"}}])", v))["hits"];
      // Only the winner's metadata value finds the document; the loser's finds nothing.
      EXPECT_EQ(hits.size(), v == winner ? 1u : 0u) << v << " " << hits;
    }
    // The stored row holds the winner's metadata too, so text and metadata came from the same add.
    EXPECT_EQ(stored(service, "default", "same")->metadata, json({{"v", winner}}));
  }
}

TEST(IngestSearch, AFailedStoreCommitChangesNeitherIndexNorStore) {
  // A memory-backed store whose syncs fail from the first one after its tables exist.
  auto disk = pelm::testing::SimulatedDisk::create();
  // A database on the simulated disk, so faults can be injected into its syncs.
  auto database = pelm::Builder{}.create_with_backend(disk->backend());
  ASSERT_TRUE(database);
  auto store = storage::Storage::over(std::move(*database), "/nonexistent/rag.pelm", false);
  ASSERT_TRUE(store);
  // An index of 3 dimensions; the bool matches the one passed to from_f32 in the duplicate-id
  // test.
  retrieval::QuantizedIndex index(3, false);

  // DocumentBatch takes ids, texts, metadata and vectors as parallel lists, one entry per
  // document.
  api::DocumentBatch first{{"a"}, {"kept"}, {std::nullopt}, {{1.0f, 0.0f, 0.0f}}};
  ASSERT_TRUE(api::write_documents_locked(index, store->get(), first));

  // From here on syncs fail, so the next batch cannot be committed.
  disk->fail_nth(pelm::testing::DiskOp::Sync, 1, true);
  api::DocumentBatch second{
      {"a", "b"}, {"lost", "lost too"}, {json{{"k", 1}}, std::nullopt}, {{0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
  // The batch updates "a" and adds "b"; the failed commit must roll back both.
  auto failed = api::write_documents_locked(index, store->get(), second);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  // The index still holds one entry and the old vector of "a", so it is not updated before the
  // store commits.
  EXPECT_EQ(index.count(), 1u);
  EXPECT_EQ(index.get_vector("a"), (std::vector<float>{1.0f, 0.0f, 0.0f}));
  // Faults are cleared before the store is read so the reads themselves can succeed.
  disk->clear_faults();
  EXPECT_EQ((*store)->get_doc("a").value(), "kept");
  EXPECT_EQ((*store)->get_doc("b").value(), std::nullopt);

  // A dimension mismatch anywhere in the batch stops it before the store is touched.
  api::DocumentBatch short_third{{"c", "d"}, {"x", "y"}, {std::nullopt, std::nullopt}, {{1.0f, 0.0f, 0.0f}, {1.0f}}};
  // The second vector has 1 component against the index's 3, so the whole batch, including its
  // valid first document "c", is refused.
  auto mismatch = api::write_documents_locked(index, store->get(), short_third);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "Vector dimension mismatch: expected 3, got 1");
  EXPECT_EQ(index.count(), 1u);
  EXPECT_EQ((*store)->get_doc("c").value(), std::nullopt);
}

}  // namespace
}  // namespace kavo
