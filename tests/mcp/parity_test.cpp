// Every tool does what its JSON-RPC method does: two servers on identical fresh data directories
// run one script, one over POST /rpc and the other over POST /mcp tools/call, and each MCP text
// must be the pretty JSON of the RPC result, or the RPC error's message with "isError" true.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_test_client.h"
#include "kjson/kjson.h"
#include "server_processes.h"

namespace kavo::testing {
namespace {

using nlohmann::json;

// Members whose values measure time or memory; they differ between any two runs.
const std::
    set<std::string>
        kMasked =
            {
                "timestamp",     "duration_ms",  "total_ms",  "ms_per_doc", "docs_per_second", "store_ms",
                "embed_ms",      "index_ms",     "embed_us",  "search_us",  "total_us",        "avg_embed_us",
                "avg_search_us", "avg_total_us", "rss_bytes", "rss_mb",     "elapsed_ms",      "timing",
                "performance",   "db_path",  // each server has its own data directory
};

// Replaces masked members, and the message of a completed corpus-load log entry (it carries
// the load's time); true when anything was replaced.
bool mask(json& v) {
  // The returned flag tells run whether the result can be compared as exact text or must be parsed
  // and masked on both sides first.
  bool changed = false;
  if (v.is_object()) {
    // value() yields null for a missing member, and null never equals a string. Objects without
    // these members are therefore left alone.
    if (v.value("operation", json()) == "load_corpus" && v.value("status", json()) == "completed" &&
        v.contains("message")) {
      v["message"] = "<masked>";
      changed = true;
    }
    // When a key is masked, its whole value is replaced and not descended into. An object such as
    // "timing" therefore becomes one "<masked>" string.
    for (auto& [key, member] : v.items()) {
      if (kMasked.contains(key)) {
        member = "<masked>";
        changed = true;
      } else {
        // Uses |= and not ||, so the recursion runs for every member and array element even after
        // something has already been replaced.
        changed |= mask(member);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) changed |= mask(e);
  }
  return changed;
}

// Pairs one MCP tools/call with the JSON-RPC request it must match. params is spliced in as raw
// JSON text, either a positional array or a named object. Several steps deliberately give the two
// sides differently shaped input that the server should treat the same way.
struct Step {
  const char* tool;
  const char* arguments;  // nullptr: the call has no "arguments"
  const char* method;
  const char* params;  // nullptr: the request has no "params"
};

// Produces 384 comma-separated values starting at `first` and rising by 0.001, each formatted by
// kjson. For example, first = 0.5 gives [0.5,0.501,…], and the last value is 0.5 + 383 × 0.001 =
// 0.883. Both servers receive the same text.
std::string vector_text(double first) {
  std::string out = "[";
  for (int i = 0; i < 384; ++i) out += (i ? "," : "") + kjson::format_double(first + i * 0.001);
  return out + "]";
}

// Holds two servers started from one ServerProcesses, each on its own fresh data directory. Every
// step sends one request to each server, so their states move in lockstep through the script.
class McpParity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first server started answers /rpc and the second answers /mcp for the whole test.
    rpc_socket_ = processes_.start_server();
    mcp_socket_ = processes_.start_server();
  }

  // A non-200 reply or unparseable body is recorded as a failure but returns null. The caller's
  // later checks then fail for that step instead of crashing.
  json post_json(const std::string& socket, const std::string& path, const std::string& body) {
    TestConnection c(socket);
    auto res = c.roundtrip(post(path, body));
    EXPECT_EQ(res.result_int(), 200) << body << "\n" << res.body();
    auto parsed = kjson::parse(res.body());
    EXPECT_TRUE(parsed.has_value()) << res.body();
    return parsed ? *parsed : json();
  }

  // The method name goes through to_string so it is quoted and escaped. params is appended
  // verbatim and must already be valid JSON. Every request uses id 1.
  json rpc(const std::string& socket, std::string_view method, const char* params) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":)" + kjson::to_string(json(method));
    if (params) body += std::string(",\"params\":") + params;
    return post_json(socket, "/rpc", body + "}");
  }

  void run(const Step& step) {
    // Records the tool before any check can stop the step, so the final coverage comparison counts
    // tools whose step failed.
    tools_run_.insert(step.tool);
    SCOPED_TRACE(std::string(step.tool) + " " + (step.arguments ? step.arguments : "(no arguments)"));
    json rpc_reply = rpc(rpc_socket_, step.method, step.params);
    std::string call = R"({"name":)" + kjson::to_string(json(step.tool));
    if (step.arguments) call += std::string(",\"arguments\":") + step.arguments;
    json mcp_reply =
        post_json(mcp_socket_, "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + call + "}}");
    ASSERT_TRUE(mcp_reply.contains("result")) << mcp_reply.dump();
    const json& result = mcp_reply["result"];
    // A tools/call result must hold exactly one content item. Its text is what gets compared with
    // the RPC side.
    ASSERT_EQ(result["content"].size(), 1u);
    const std::string text = result["content"][0]["text"].get<std::string>();
    // When the RPC side failed, the MCP side still answers with a result, not a JSON-RPC error.
    // Its text is the bare error message, and isError is true.
    if (rpc_reply.contains("error")) {
      ++errors_;
      EXPECT_EQ(text, rpc_reply["error"]["message"].get<std::string>());
      EXPECT_EQ(result.value("isError", json()), json(true));
      return;
    }
    ++results_;
    // A success must omit isError entirely. A false value would also fail this check.
    EXPECT_FALSE(result.contains("isError")) << text;
    json expected = rpc_reply["result"];
    // With nothing to mask, the tool's text must be the pretty JSON of the RPC result byte for
    // byte. With timing or path members present, both sides are parsed, masked and re-printed, so
    // that only the volatile values are ignored.
    if (!mask(expected)) {
      EXPECT_EQ(text, kjson::to_pretty_string(expected));
      return;
    }
    auto got = kjson::parse(text);
    ASSERT_TRUE(got.has_value()) << text;
    mask(*got);
    EXPECT_EQ(kjson::to_pretty_string(*got), kjson::to_pretty_string(expected));
  }

  // Background corpus work reports through the job table; both servers must finish it before
  // the script goes on. A method that is not built ends the wait at once.
  void wait_for_job(std::string_view method, const char* params) {
    // Polls each server in turn, every 100 ms for up to 240 s. The loop stops when the reply has
    // no result (for example, an unknown method) or when its status is anything but "running".
    for (const auto& socket : {rpc_socket_, mcp_socket_}) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
      for (;;) {
        json reply = rpc(socket, method, params);
        if (!reply.contains("result") || reply["result"].value("status", "") != "running") break;
        // An ASSERT ends only this helper. The calling test then goes on with the next step.
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "job still running: " << reply.dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  ServerProcesses processes_;
  std::set<std::string> tools_run_;
  // results_ and errors_ only feed the summary line printed at the end of the test.
  int results_ = 0;
  int errors_ = 0;
  std::string rpc_socket_;
  std::string mcp_socket_;
};

TEST_F(McpParity, EveryToolMatchesItsMethod) {
  // v1 and the search query use the same vector_text(0.5) values in namespace "p". vd and
  // vsearch_default use vector_text(0.25) in the default namespace.
  const std::string v1 =
      R"({"entries":[{"id":"v1","text":"raw","vector":)" + vector_text(0.5) + R"(}],"namespace":"p"})";
  const std::string query_vector = vector_text(0.5);
  const std::string vsearch_args = R"({"vector":)" + query_vector + R"(,"top_k":1,"namespace":"p"})";
  // Positional order is vector, top_k, namespace, mirroring the named arguments. In the
  // default-namespace variant, null stands for the omitted namespace.
  const std::string vsearch_params = "[" + query_vector + R"(,1,"p"])";
  const char* default_docs =
      R"({"docs":[{"id":"a","text":"the quick brown fox"},{"id":"b","text":"lazy dogs sleep","metadata":{"k":"v"}},)"
      R"({"id":"c","text":"quick brown dogs"},{"id":"d","text":"a fox and a dog"}]})";
  const std::string default_docs_params =
      R"([[{"id":"a","text":"the quick brown fox"},{"id":"b","text":"lazy dogs sleep","metadata":{"k":"v"}},)"
      R"({"id":"c","text":"quick brown dogs"},{"id":"d","text":"a fox and a dog"}]])";
  const std::string vd = R"({"entries":[{"id":"v1","text":"raw","vector":)" + vector_text(0.25) + "}]}";
  const std::string vsearch_default = R"({"vector":)" + vector_text(0.25) + R"(,"top_k":2})";
  const std::string vsearch_default_params = "[" + vector_text(0.25) + ",2,null]";
  const char* docs =
      R"({"docs":[{"id":"a","text":"the quick brown fox"},{"id":"b","text":"lazy dogs sleep","metadata":{"k":"v"}},)"
      R"({"id":"c","text":"quick brown dogs"}],"namespace":"p"})";

  // The list includes failing and wrongly typed calls so that error messages are compared too.
  // Each pairing records what the tool layer should do with a bad argument. A numeric name matches
  // RPC's empty string, and a numeric namespace matches leaving it out. A numeric query matches
  // "", and a numeric stats name matches "default". The second create of "p" covers an existing
  // namespace.
  const Step before_corpus[] = {
      {"info", nullptr, "info", nullptr},
      {"health", "{}", "health", nullptr},
      {"namespace_list", "{}", "namespace.list", nullptr},
      {"namespace_create", R"({"name":"p","quality":1})", "namespace.create", R"({"name":"p","quality":1})"},
      {"namespace_create", R"({"name":"bad name!"})", "namespace.create", R"(["bad name!"])"},
      {"namespace_create", R"({"name":3})", "namespace.create", R"([""])"},
      {"namespace_create", R"({"name":"p"})", "namespace.create", R"(["p"])"},
      {"index_add", docs, "index.add", docs},
      {"index_add", R"({"docs":[],"namespace":5})", "index.add", "[[],5]"},
      {"index_add", R"({"docs":"x"})", "index.add", R"({"docs":"x"})"},
      {"index_get", R"({"id":"a","namespace":"p"})", "index.get", R"(["a","p"])"},
      {"index_get", R"({"id":"a","namespace":5})", "index.get", R"(["a"])"},
      {"index_count", R"({"namespace":"p"})", "index.count", R"(["p"])"},
      {"index_count", R"({"namespace":null})", "index.count", "[]"},
      {"search", R"({"query":"quick fox","namespace":"p","top_k":2,"use_reranker":false})", "search",
       R"(["quick fox",2,"p",false])"},
      {"search", R"({"query":7,"use_reranker":false})", "search", R"(["",null,null,false])"},
      {"search", R"({"query":"quick dogs","namespace":"p"})", "search", R"(["quick dogs",null,"p",null])"},
      {"search", R"({"query":"x","namespace":"nowhere"})", "search", R"(["x",null,"nowhere",null])"},
      {"embed", R"({"texts":["hello world"]})", "embed", R"({"texts":["hello world"]})"},
      {"embed", R"({"texts":["a"],"quality":3})", "embed", R"([["a"],3])"},
      {"embed", "{}", "embed", "[[]]"},
      {"rerank", R"({"query":"quick","docs":[{"id":"a","text":"quick fox"},{"id":"b","text":"slow"}],"top_k":1})",
       "rerank", R"({"query":"quick","docs":[{"id":"a","text":"quick fox"},{"id":"b","text":"slow"}],"top_k":1})"},
      {"rerank", R"({"query":7})", "rerank", "[7,[]]"},
      {"namespace_stats", R"({"name":"p"})", "namespace.stats", R"(["p"])"},
      {"namespace_stats", R"({"name":3})", "namespace.stats", R"(["default"])"},
      {"stats", R"({"namespace":"p"})", "stats", R"(["p"])"},
      {"vectors_add", v1.c_str(), "vectors.add", v1.c_str()},
      {"vectors_add", R"({"entries":[{"id":"v2","vector":[1,2]}],"namespace":"p"})", "vectors.add",
       R"([[{"id":"v2","vector":[1,2]}],"p"])"},
      {"vectors_get", R"({"id":"v1","namespace":"p"})", "vectors.get", R"(["v1","p"])"},
      {"vectors_search", vsearch_args.c_str(), "vectors.search", vsearch_params.c_str()},
      {"vectors_delete", R"({"id":"v1","namespace":"p"})", "vectors.delete", R"(["v1","p"])"},
      {"vectors_get", R"({"id":"v1","namespace":5})", "vectors.get", R"(["v1"])"},
      {"kvs_set", R"({"namespace":"p","key":"k","value":"v"})", "kvs.set",
       R"({"namespace":"p","key":"k","value":"v"})"},
      {"kvs_get", R"({"namespace":"p","key":"k"})", "kvs.get", R"({"namespace":"p","key":"k"})"},
      {"kvs_get", R"(["x"])", "kvs.get", R"(["x"])"},
      {"kvs_list", R"({"namespace":"p"})", "kvs.list", R"({"namespace":"p"})"},
      {"kvs_delete", R"({"namespace":"p","key":"k"})", "kvs.delete", R"({"namespace":"p","key":"k"})"},
      {"kvs_clear", R"({"namespace":"p"})", "kvs.clear", R"({"namespace":"p"})"},
      {"kvs_set", "{}", "kvs.set", "{}"},
      // The same work in "default", which every server has.
      {"index_add", default_docs, "index.add", default_docs_params.c_str()},
      {"index_get", R"({"id":"b"})", "index.get", R"(["b"])"},
      {"index_count", "{}", "index.count", "[]"},
      {"search", R"({"query":"quick fox","top_k":2,"use_reranker":false})", "search", R"(["quick fox",2,null,false])"},
      {"search", R"({"query":"quick dogs","top_k":3})", "search", R"(["quick dogs",3,null,null])"},
      {"stats", "{}", "stats", "[]"},
      {"namespace_stats", "{}", "namespace.stats", "[]"},
      {"vectors_add", vd.c_str(), "vectors.add", vd.c_str()},
      {"vectors_get", R"({"id":"v1"})", "vectors.get", R"(["v1"])"},
      {"vectors_search", vsearch_default.c_str(), "vectors.search", vsearch_default_params.c_str()},
      {"vectors_delete", R"({"id":"v1"})", "vectors.delete", R"(["v1"])"},
      {"kvs_set", R"({"namespace":"default","key":"k","value":"v"})", "kvs.set",
       R"({"namespace":"default","key":"k","value":"v"})"},
      {"kvs_get", R"({"namespace":"default","key":"k"})", "kvs.get", R"({"namespace":"default","key":"k"})"},
      {"kvs_list", R"({"namespace":"default","prefix":"k"})", "kvs.list", R"({"namespace":"default","prefix":"k"})"},
      {"corpus_stats", "{}", "corpus.stats", nullptr},
      {"corpus_load_batch", R"({"start_idx":0,"batch_size":5,"corpus_limit":10,"namespace":"p"})", "corpus.load_batch",
       R"([0,5,10,"p"])"},
      {"corpus_download", "{}", "corpus.download", nullptr},
  };
  // corpus_download starts background work. Both servers must report it finished before the corpus
  // steps run.
  for (const auto& step : before_corpus) run(step);
  wait_for_job("corpus.download_status", nullptr);

  const Step with_corpus[] = {
      {"corpus_stats", "{}", "corpus.stats", nullptr},
      {"corpus_load_batch", R"({"start_idx":0,"batch_size":5,"corpus_limit":10,"namespace":"p"})", "corpus.load_batch",
       R"([0,5,10,"p"])"},
      {"corpus_load_batch", R"({"start_idx":0,"batch_size":5,"corpus_limit":10})", "corpus.load_batch",
       "[0,5,10,null]"},
      {"corpus_load", R"({"count":20,"namespace":"p"})", "corpus.load", R"([20,"p"])"},
  };
  // corpus_load in "p" starts a job named corpus.load.p. The default-namespace load is run only
  // after that job has finished on both servers.
  for (const auto& step : with_corpus) run(step);
  wait_for_job("corpus.job_status", R"(["corpus.load.p"])");
  run({"corpus_load", R"({"count":20})", "corpus.load", "[20,null]"});
  wait_for_job("corpus.job_status", R"(["corpus.load.default"])");

  // Deletions, clears and log calls come last, after the corpus loads, so they act on the fullest
  // state. Deleting "default" is expected to fail on both sides.
  const Step after_corpus[] = {
      {"index_count", R"({"namespace":"p"})", "index.count", R"(["p"])"},
      {"corpus_benchmark", R"({"queries":["quick"],"top_k":2,"namespace":"p"})", "corpus.benchmark",
       R"([["quick"],2,"p"])"},
      {"corpus_benchmark", R"({"namespace":"nowhere"})", "corpus.benchmark", R"([null,null,"nowhere"])"},
      {"corpus_benchmark", R"({"queries":["quick brown","lazy"],"top_k":2})", "corpus.benchmark",
       R"([["quick brown","lazy"],2,null])"},
      {"index_count", "{}", "index.count", "[]"},
      {"search", R"({"query":"quick dogs","use_reranker":false})", "search", R"(["quick dogs",null,null,false])"},
      {"index_delete", R"({"id":"a"})", "index.delete", R"(["a"])"},
      {"kvs_clear", R"({"namespace":"default"})", "kvs.clear", R"({"namespace":"default"})"},
      {"index_clear", "{}", "index.clear", "[]"},
      {"logs_get", R"({"limit":-1,"status":"completed"})", "logs.get", R"({"limit":-1,"status":"completed"})"},
      {"logs_get", R"({"limit":3})", "logs.get", R"({"limit":3})"},
      {"logs_stream", R"({"since_id":"5"})", "logs.stream", R"({"since_id":"5"})"},
      {"logs_stream", R"({"since_id":4})", "logs.stream", R"({"since_id":4})"},
      {"index_delete", R"({"id":"b","namespace":"p"})", "index.delete", R"(["b","p"])"},
      {"index_delete", "{}", "index.delete", R"([""])"},
      {"index_clear", R"({"namespace":"p"})", "index.clear", R"(["p"])"},
      {"index_delete_db", R"({"namespace":"p"})", "index.delete_db", R"(["p"])"},
      {"namespace_delete", R"({"name":"p"})", "namespace.delete", R"(["p"])"},
      {"namespace_delete", R"({"name":"default"})", "namespace.delete", R"(["default"])"},
      {"namespace_list", nullptr, "namespace.list", nullptr},
      {"logs_clear", "{}", "logs.clear", nullptr},
      {"logs_get", "{}", "logs.get", "{}"},
  };
  for (const auto& step : after_corpus) run(step);

  // Coverage check: the set of tools exercised must equal the served catalogue exactly, so a new
  // tool without a step fails here.
  json list = post_json(mcp_socket_, "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  std::set<std::string> catalogue;
  for (const auto& tool : list["result"]["tools"]) catalogue.insert(tool["name"].get<std::string>());
  EXPECT_EQ(catalogue.size(), 33u);
  EXPECT_EQ(tools_run_, catalogue);
  std::printf("%d steps answered with a result, %d with an error\n", results_, errors_);
}

}  // namespace
}  // namespace kavo::testing
