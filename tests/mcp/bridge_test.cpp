// The tool-call bridge: how arguments become a method's params, and what tools/call answers,
// through a method table of stand-in handlers under the real method names.
#include <gtest/gtest.h>

#include <string>

#include "kjson/kjson.h"
#include "mcp/bridge.h"
#include "mcp_test_server.h"
#include "test_methods.h"

namespace kavo::testing {
namespace {

using nlohmann::json;

// Each row gives a tool name, its arguments and the params they must become, compared as compact
// text from kjson::to_string, with object keys in sorted order. Missing or wrongly typed members
// become a default ("", [], "default") or are dropped from the end. For example, index_get keeps
// namespace "n" but drops 5. search always fills four places with null. kvs and some logs tools
// pass the arguments through unchanged.
TEST(McpArgsToRpcParams, EveryRowAndItsEdges) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* params;
  };
  const Case cases[] = {
      {"info", "{}", "[]"},
      {"info", R"({"x":1})", "[]"},
      {"health", "{}", "[]"},
      {"embed", "{}", "[[]]"},
      {"embed", R"({"texts":["a"],"quality":null})", R"([["a"],null])"},
      {"embed", R"({"texts":"a","quality":9})", R"(["a",9])"},
      {"rerank", R"({"query":"q"})", R"(["q",[]])"},
      {"rerank", R"({"query":"q","docs":[],"top_k":3})", R"(["q",[],3])"},
      {"rerank", R"({"query":7})", "[7,[]]"},
      {"rerank", R"({"query":null,"docs":null,"top_k":null})", "[null,null,null]"},
      {"rerank", "{}", R"(["",[]])"},
      {"namespace_list", R"({"name":"x"})", "[]"},
      {"namespace_create", R"({"name":3})", R"([""])"},
      {"namespace_create", R"({"name":"n","quality":2})", R"(["n",2])"},
      {"namespace_create", R"({"quality":"x"})", R"(["","x"])"},
      {"namespace_delete", R"({"name":"n"})", R"(["n"])"},
      {"namespace_delete", R"({"name":[]})", R"([""])"},
      {"namespace_stats", R"({"name":3})", R"(["default"])"},
      {"namespace_stats", R"({"name":""})", R"([""])"},
      {"namespace_stats", "{}", R"(["default"])"},
      {"index_add", R"({"docs":[],"namespace":5})", "[[],5]"},
      {"index_add", R"({"docs":{"id":"a"}})", R"([{"id":"a"}])"},
      {"index_add", "{}", "[[]]"},
      {"index_get", R"({"id":"a","namespace":5})", R"(["a"])"},
      {"index_get", R"({"id":"a","namespace":"n"})", R"(["a","n"])"},
      {"index_get", R"({"id":3})", R"([""])"},
      {"index_delete", R"({"id":"a","namespace":5})", R"(["a"])"},
      {"index_delete", "{}", R"([""])"},
      {"index_count", R"({"namespace":null})", "[]"},
      {"index_count", R"({"namespace":"n"})", R"(["n"])"},
      {"index_clear", R"({"namespace":"n"})", R"(["n"])"},
      {"index_clear", R"({"namespace":1})", "[]"},
      {"index_delete_db", R"({"namespace":"n"})", R"(["n"])"},
      {"index_delete_db", "{}", "[]"},
      {"search", R"({"query":"x"})", R"(["x",null,null,null])"},
      {"search", R"({"query":7})", R"(["",null,null,null])"},
      {"search", R"({"query":"x","filters":{"k":"v"}})", R"(["x",null,null,null])"},
      {"search", R"({"query":"x","top_k":"3","namespace":5,"use_reranker":false})", R"(["x","3",5,false])"},
      {"stats", R"({"namespace":"n"})", R"(["n"])"},
      {"stats", R"({"namespace":true})", "[]"},
      {"corpus_download", R"({"x":1})", "[]"},
      {"corpus_stats", "{}", "[]"},
      {"corpus_load", "{}", "[null,null]"},
      {"corpus_load", R"({"count":5,"namespace":1})", "[5,1]"},
      {"corpus_load_batch", "{}", "[null,null,null,null]"},
      {"corpus_load_batch", R"({"namespace":"n","corpus_limit":3,"batch_size":2,"start_idx":1})", R"([1,2,3,"n"])"},
      {"corpus_benchmark", "{}", "[null,null,null]"},
      {"corpus_benchmark", R"({"queries":["q"],"top_k":"x","namespace":"n"})", R"([["q"],"x","n"])"},
      {"vectors_add", R"({"entries":[],"namespace":5})", "[[],5]"},
      {"vectors_add", "{}", "[[]]"},
      {"vectors_get", R"({"id":"a","namespace":5})", R"(["a"])"},
      {"vectors_get", R"({"id":"a","namespace":"n"})", R"(["a","n"])"},
      {"vectors_search", "{}", "[[],null,null]"},
      {"vectors_search", R"({"vector":[1.5],"top_k":2,"namespace":"n"})", R"([[1.5],2,"n"])"},
      {"vectors_delete", R"({"id":"a","namespace":5})", R"(["a"])"},
      {"vectors_delete", R"({"namespace":"n"})", R"(["","n"])"},
      {"kvs_set", R"({"namespace":"n","key":"k","value":"v"})", R"({"key":"k","namespace":"n","value":"v"})"},
      {"kvs_get", R"({"namespace":"n","key":"k"})", R"({"key":"k","namespace":"n"})"},
      {"kvs_get", R"(["x"])", R"(["x"])"},
      {"kvs_delete", "null", "null"},
      {"kvs_list", "{}", "{}"},
      {"kvs_clear", "5", "5"},
      {"logs_get", R"({"limit":-1,"status":"completed"})", R"({"limit":-1,"status":"completed"})"},
      {"logs_clear", R"({"x":1})", "[]"},
      {"logs_stream", R"({"since_id":"5"})", R"({"since_id":"5"})"},
      // Names that are no tool keep the arguments as they are.
      {"Info", R"({"a":1})", R"({"a":1})"},
      {"jobs_list", "7", "7"},
      {"", "[1]", "[1]"},
      // Arguments that are not an object hold no member.
      {"search", "null", R"(["",null,null,null])"},
      {"search", R"(["x",1])", R"(["",null,null,null])"},
      {"index_add", "5", "[[]]"},
      {"namespace_stats", "[]", R"(["default"])"},
      {"namespace_create", "null", R"([""])"},
      {"embed", R"("texts")", "[[]]"},
      {"index_count", R"(["n"])", "[]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.tool) + " " + tc.arguments);
    // json::parse accepts any JSON value, so non-object arguments such as 5 or null reach the
    // conversion as they are.
    json built = mcp::mcp_args_to_rpc_params(tc.tool, json::parse(tc.arguments));
    EXPECT_EQ(kjson::to_string(built), tc.params);
  }
}

TEST(McpToolMethod, ToolsNameTheirMethodsAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"index_delete_db", "index.delete_db"},
      {"namespace_list", "namespace.list"},
      {"logs_stream", "logs.stream"},
      {"search", "search"},
      {"corpus_load_batch", "corpus.load_batch"},
      {"jobs_list", ""},
      {"cache_stats", ""},
      {"corpus_job_status", ""},
      {"Info", ""},
      {"info ", ""},
      {"index.add", ""},
  };
  for (const auto& [tool, method] : cases) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(mcp::tool_method(tool), method);
  }
}

// Stand-ins under the methods' own names: each answers with what it was handed.
boost::asio::awaitable<Result> fake_info(const StateHandle&, json) {
  // The keys are out of order, "a" contains an escaped quote, 1e16 is a double and there is an
  // empty array; the "success" case checks how each of these is pretty-printed.
  co_return json{{"b", json::array({1, json::object()})}, {"a", "x\"y"}, {"f", 1e16}, {"e", json::array()}};
}

const api::MethodTable& bridge_methods() {
  // Built once on first call. The health entry is api::kUnbuiltRaw, which the tools/call test
  // shows answering "Method not found".
  static const api::MethodTable table({
      {"info", {}, &fake_info},
      {"health", {}, api::kUnbuiltRaw},
      {"index.count", {"namespace"}, &fake_echo},
      {"search", {"query", "top_k", "namespace", "rerank", "filters"}, &fake_echo},
      {"namespace.stats", {"name"}, &fake_fail},
      {"kvs.get", {}, &fake_raw},
      {"logs.get", {}, &fake_logs_get},
      {"logs.stream", {}, &fake_logs_stream},
      {"jobs.list", {}, &fake_health},
      {"cache.stats", {}, &fake_health},
  });
  return table;
}

// The reply of a tools/call with id 1 whose one content item holds `text`.
std::string tool_result(std::string_view text, bool is_error = false) {
  std::string out = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":)";
  // The text is escaped by kjson::write_string so that quotes and newlines in pretty-printed JSON
  // match the server's reply byte for byte.
  kjson::write_string(out, text);
  out += R"(,"type":"text"}])";
  // isError appears only on failures; success replies omit it rather than sending false.
  if (is_error) out += R"(,"isError":true)";
  return out + "}}";
}

std::string call(std::string_view params) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + std::string(params) + "}";
}

TEST(McpToolsCall, RepliesThroughTheMethodTable) {
  McpServer server(bridge_methods());
  const std::string missing_name =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing 'name' in tools/call params"}})";
  struct Case {
    const char* name;
    std::string body;
    std::string reply;
  };
  // A name that is absent, not a string or empty, or params that are an array or absent, all give
  // the -32602 error. A request without an id gets a reply without one. Unknown tools and handler
  // failures instead come back as a normal result with isError set.
  const Case cases[] = {
      {"no name", call(R"({"arguments":{}})"), missing_name},
      {"name 5", call(R"({"name":5})"), missing_name},
      {"empty name", call(R"({"name":""})"), missing_name},
      {"params an array", call(R"(["info"])"), missing_name},
      {"no params", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", missing_name},
      {"no name, no id", R"({"jsonrpc":"2.0","method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Missing 'name' in tools/call params"}})"},
      {"string id", R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"Info"}})",
       R"({"jsonrpc":"2.0","id":"c","result":{"content":[{"text":"Unknown tool: Info","type":"text"}],"isError":true}})"},
      {"Info", call(R"({"name":"Info"})"), tool_result("Unknown tool: Info", true)},
      {"jobs_list", call(R"({"name":"jobs_list"})"), tool_result("Unknown tool: jobs_list", true)},
      {"cache_stats", call(R"({"name":"cache_stats","arguments":{}})"), tool_result("Unknown tool: cache_stats", true)},
      {"success: pretty text, no isError", call(R"({"name":"info"})"),
       tool_result("{\n  \"a\": \"x\\\"y\",\n  \"b\": [\n    1,\n    {}\n  ],\n  \"e\": [],\n  \"f\": 1e16\n}")},
      {"handler error: its message alone", call(R"({"name":"namespace_stats","arguments":{"name":"x"}})"),
       tool_result("Namespace not found: nowhere", true)},
      {"unbuilt handler", call(R"({"name":"health"})"), tool_result("Method not found: health", true)},
      {"positional params normalised", call(R"({"name":"index_count","arguments":{"namespace":null}})"),
       tool_result("[]")},
      {"search's fourth place", call(R"({"name":"search","arguments":{"query":7,"use_reranker":false}})"),
       tool_result("[\n  \"\",\n  null,\n  null,\n  false\n]")},
      {"kvs gets the arguments", call(R"({"name":"kvs_get","arguments":["x"]})"),
       tool_result("{\n  \"params\": [\n    \"x\"\n  ]\n}")},
      {"absent arguments are {}", call(R"({"name":"kvs_get"})"), tool_result("{\n  \"params\": {}\n}")},
      {"null arguments stay null", call(R"({"name":"kvs_get","arguments":null})"),
       tool_result("{\n  \"params\": null\n}")},
      {"logs_get filter", call(R"({"name":"logs_get","arguments":{"limit":-1,"status":"completed"}})"),
       tool_result("{\n  \"status\": \"completed\"\n}")},
      {"logs_get fractional limit", call(R"({"name":"logs_get","arguments":{"limit":2.0}})"), tool_result("{}")},
      {"logs_get integer limit", call(R"({"name":"logs_get","arguments":{"limit":3}})"),
       tool_result("{\n  \"limit\": 3\n}")},
      {"logs_stream string since_id", call(R"({"name":"logs_stream","arguments":{"since_id":"5"}})"),
       tool_result("{\n  \"since_id\": null\n}")},
      {"logs_stream since_id", call(R"({"name":"logs_stream","arguments":{"since_id":5}})"),
       tool_result("{\n  \"since_id\": 5\n}")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = server.post_mcp(tc.body);
    // Every reply, including JSON-RPC errors and isError results, is HTTP 200 with a JSON content
    // type.
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), tc.reply);
    EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
  }
}

}  // namespace
}  // namespace kavo::testing
