// The method table and the dispatch of one request.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "server/dispatcher.h"
#include "server/static_docs.h"
#include "state.h"
#include "test_state.h"
#include "test_methods.h"

namespace kavo::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Wraps one JSON-RPC 2.0 request and runs it through server::dispatch against the given table and
// a fresh test_state. It drives its own io_context until the coroutine ends and returns the reply
// as JSON text. If dispatch throws, future.get rethrows and fails the test.
std::string call(const api::MethodTable& table, const std::string& method, json params = nullptr, json id = 1) {
  asio::io_context io;
  rpc::JsonRpcRequest request{"2.0", std::move(id), method, std::move(params)};
  auto state = test_state();
  auto future = asio::co_spawn(io, server::dispatch(table, state, {}, std::move(request)), asio::use_future);
  io.run();
  return future.get().to_json();
}

// echo with an object returns the values of a and b in that order, whatever the text's order, and
// drops c. Absent params act as an empty array. A string is refused with -32602, JSON-RPC's
// invalid-params code, while raw passes the same string through. logs.stream accepts since_id only
// as a number, so the string "7" yields null.
TEST(Dispatch, OperationFormsAndOutcomes) {
  struct Case {
    const char* method;
    const char* params;  // JSON text; "" for absent (null)
    const char* reply;
  };
  // Replies are compared as exact text, so member order and spacing are pinned as well. Method
  // names match only exactly: a different case, a trailing space and the empty name all give
  // -32601, method not found, as does "unbuilt".
  const Case cases[] = {
      {"health", "", R"({"jsonrpc":"2.0","id":1,"result":{"status":"ok"}})"},
      {"health", "[1,2]", R"({"jsonrpc":"2.0","id":1,"result":{"status":"ok"}})"},  // params ignored
      {"echo", R"({"b":2,"a":1,"c":3})", R"({"jsonrpc":"2.0","id":1,"result":[1,2]})"},
      {"echo", R"([1])", R"({"jsonrpc":"2.0","id":1,"result":[1]})"},
      {"echo", "", R"({"jsonrpc":"2.0","id":1,"result":[]})"},
      {"echo", R"("x")",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"params must be an array or object"}})"},
      {"raw", R"("x")", R"({"jsonrpc":"2.0","id":1,"result":{"params":"x"}})"},
      {"logs.get", R"({"limit":5,"operation":3})", R"({"jsonrpc":"2.0","id":1,"result":{"limit":5}})"},
      {"logs.get", R"(["x"])", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"logs.stream", R"({"since_id":"7"})", R"({"jsonrpc":"2.0","id":1,"result":{"since_id":null}})"},
      {"logs.stream", R"({"since_id":7})", R"({"jsonrpc":"2.0","id":1,"result":{"since_id":7}})"},
      {"fail", "", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32004,"message":"Namespace not found: nowhere"}})"},
      {"unbuilt", "", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: unbuilt"}})"},
      {"Health", "", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: Health"}})"},
      {"health ", "", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: health "}})"},
      {"", "", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: "}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.params);
    // An empty params text becomes a null json, the absent form; any other text is parsed.
    json params = *tc.params ? json::parse(tc.params) : json();
    EXPECT_EQ(call(test_methods(), tc.method, std::move(params)), tc.reply);
  }
}

TEST(Dispatch, IdComesBackWhateverItIs) {
  // The object id is written with b before a. The expectation is built from parsed.dump(), and
  // nlohmann::json keeps object keys sorted, so the reply must carry the id as its parsed value
  // serialises, not as the text was written.
  for (const char* id : {R"("abc")", "null", R"({"b":1,"a":2})", "-7", "[1]"}) {
    json parsed = json::parse(id);
    EXPECT_EQ(call(test_methods(), "health", nullptr, parsed),
              R"({"jsonrpc":"2.0","id":)" + parsed.dump() + R"(,"result":{"status":"ok"}})");
  }
}

// The 40 methods, each with its parameter names (positional methods) or none.
TEST(BuiltinMethods, AllFortyNamesWithTheirParameterLists) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"info", {}},
      {"health", {}},
      {"stats", {"namespace"}},
      {"embed", {"texts", "quality"}},
      {"rerank", {"query", "docs", "top_k"}},
      {"search", {"query", "top_k", "namespace", "rerank", "filters"}},
      {"index.add", {"docs", "namespace"}},
      {"index.get", {"id", "namespace"}},
      {"index.delete", {"id", "namespace"}},
      {"index.clear", {"namespace"}},
      {"index.count", {"namespace"}},
      {"index.delete_db", {"namespace"}},
      {"vectors.add", {"entries", "namespace"}},
      {"vectors.get", {"id", "namespace"}},
      {"vectors.delete", {"id", "namespace"}},
      {"vectors.search", {"vector", "top_k", "namespace"}},
      {"namespace.list", {}},
      {"namespace.stats", {"name"}},
      {"namespace.create", {"name", "quality"}},
      {"namespace.delete", {"name"}},
      {"kvs.get", {}},
      {"kvs.set", {}},
      {"kvs.list", {}},
      {"kvs.clear", {}},
      {"kvs.delete", {}},
      {"logs.get", {}},
      {"logs.clear", {}},
      {"logs.stream", {}},
      {"corpus.stats", {}},
      {"corpus.download", {}},
      {"corpus.load", {"count", "namespace"}},
      {"corpus.load_batch", {"start_idx", "batch_size", "corpus_limit", "namespace"}},
      {"corpus.benchmark", {"queries", "top_k", "namespace"}},
      {"corpus.job_status", {"job_key"}},
      {"corpus.download_status", {}},
      {"jobs.list", {}},
      {"jobs.status", {"key"}},
      {"jobs.cancel", {"key"}},
      {"cache.stats", {}},
      {"cache.clear", {}},
  };
  const auto& table = api::MethodTable::builtin();
  // Forty entries, each name unique and each found in expected's forty keys, means the table's
  // names are exactly the expected set.
  ASSERT_EQ(table.methods().size(), 40u);
  std::set<std::string> seen;
  for (const auto& method : table.methods()) {
    std::string name(method.name);
    SCOPED_TRACE(name);
    EXPECT_TRUE(seen.insert(name).second) << "listed twice";
    auto it = expected.find(name);
    ASSERT_NE(it, expected.end());
    // Parameter names are compared in order, not just as a set.
    EXPECT_EQ(std::vector<std::string>(method.param_names.begin(), method.param_names.end()), it->second);
    // Exactly the positional methods carry names, and embed, which is raw: it opens its log
    // entry before it normalises its params.
    if (name == "embed") {
      EXPECT_TRUE(std::holds_alternative<api::RawHandler>(method.handler));
    } else {
      EXPECT_EQ(std::holds_alternative<api::PositionalHandler>(method.handler), !it->second.empty());
    }
    // find returns the address of the very entry held in methods().
    EXPECT_EQ(table.find(name), &method);
  }
  // Lookup does no case folding, no trimming and no prefix matching, so a bare namespace prefix or
  // an extended name finds nothing.
  for (const char* missing : {"Info", "info ", "jobs", "kvs", "index.add.x"}) EXPECT_EQ(table.find(missing), nullptr);
}

// The served OpenRPC document describes 35 of the 40 methods: the job methods and the two
// corpus-status methods, answered by the service's own bodies rather than by data
// handlers, have never been in it. Every method it describes is in the table.
TEST(BuiltinMethods, OpenRpcDocumentDescribesAllButTheJobAndStatusMethods) {
  const std::set<std::string> undocumented = {"corpus.job_status", "corpus.download_status", "jobs.list", "jobs.status",
                                              "jobs.cancel"};
  // Parsing the served text also checks that it is well-formed JSON with a methods array.
  auto doc = json::parse(server::openrpc_document());
  std::set<std::string> documented;
  for (const auto& method : doc["methods"]) {
    std::string name = method["name"];
    EXPECT_TRUE(documented.insert(name).second) << name << " described twice";
    EXPECT_NE(api::MethodTable::builtin().find(name), nullptr) << name << " is described but not in the table";
  }
  EXPECT_EQ(documented.size(), 35u);
  std::set<std::string> absent;
  for (const auto& method : api::MethodTable::builtin().methods()) {
    if (!documented.contains(std::string(method.name))) absent.emplace(method.name);
  }
  // With 35 documented names, each of them in the 40-entry table, exactly five table entries are
  // absent, and they must be these five.
  EXPECT_EQ(absent, undocumented);
}

}  // namespace
}  // namespace kavo::testing
