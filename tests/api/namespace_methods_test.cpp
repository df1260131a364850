// namespace.list, namespace.stats, namespace.create and namespace.delete through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/dispatcher.h"
#include "json_rpc.h"
#include "service_fixture.h"
#include "test_state.h"

namespace kavo {
namespace {

using nlohmann::json;
using testing::rpc_error_text;
using testing::Service;

// The expected namespace.create reply: quality 1 and 2 embed 384 dimensions, 3 and 4 embed 768.
// Slot 0 of names is never read, because every expected level is at least 1.
std::string created(bool is_new, const std::string& name, int quality) {
  static const char* names[] = {"", "Fast", "Balanced", "Quality", "Best"};
  return kjson::to_string(json{{"created", is_new},
                               {"embed_dim", quality <= 2 ? 384 : 768},
                               {"name", name},
                               {"quality", quality},
                               {"quality_name", names[quality]}});
}

// The quality of the namespace `name` as namespace.stats reports it.
json stats(Service& service, const std::string& name) {
  // Sends the name as a one-element array.
  return service.json_call("namespace.stats", json::array({name}).dump());
}

// The expected levels show the parsing rules. Only integers that fit in an unsigned 64-bit value
// count, and their low byte is kept, so 258 gives 2 and 256 gives 0. Then 0 becomes 1, anything
// above 4 becomes 4, and everything else falls back to 1: negatives, floats even when whole,
// strings, booleans, containers, and 18446744073709551616, one past the 64-bit maximum.
TEST(NamespaceMethods, CreateQualityTable) {
  Service service;
  const std::pair<const char*, int> cases[] = {
      {"", 1},
      {",null", 1},
      {",0", 1},
      {",1", 1},
      {",2", 2},
      {",3", 3},
      {",4", 4},
      {",9", 4},
      {",258", 2},
      {",256", 1},
      {",-1", 1},
      {",2.5", 1},
      {",3.0", 1},
      {",3e0", 1},
      {R"(,"3")", 1},
      {",true", 1},
      {",[3]", 1},
      {R"(,{"q":3})", 1},
      {",18446744073709551615", 4},
      {",18446744073709551616", 1},
  };
  // Gives each case its own fresh namespace, q0, q1 and so on, so every create is a new one.
  int n = 0;
  for (const auto& [quality, expected] : cases) {
    const std::string name = fmt::format("q{}", n++);
    EXPECT_EQ(service.call("namespace.create", fmt::format(R"(["{}"{}])", name, quality)),
              created(true, name, expected))
        << quality;
    EXPECT_EQ(stats(service, name)["quality"], expected) << quality;
  }
  // Named form; a second create reports the requested level and changes nothing.
  EXPECT_EQ(service.call("namespace.create", R"({"name":"docs"})"), created(true, "docs", 1));
  EXPECT_EQ(service.call("namespace.create", R"({"name":"docs","quality":3})"), created(false, "docs", 3));
  EXPECT_EQ(stats(service, "docs")["quality"], 1);
  auto log = service.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], json({{"message", "Create namespace 'docs' Q3"},
                                       {"metadata", json::object()},
                                       {"namespace", "docs"},
                                       {"operation", "create_namespace"},
                                       {"status", "started"}}));
  EXPECT_EQ(log.back(), json({{"message", "Namespace 'docs' already exists"},
                              {"metadata", {{"created", false}, {"name", "docs"}, {"quality", 3}}},
                              {"namespace", "docs"},
                              {"operation", "create_namespace"},
                              {"status", "completed"}}));
}

TEST(NamespaceMethods, CreateAndDeleteChecksInOrder) {
  Service service;
  struct Case {
    const char* method;
    std::string params;
    std::string reply;
    // Zero means the call was rejected before logging; one means it logged "started" and stopped.
    std::size_t log_entries;  // entries the call leaves
  };
  const std::string long_name(65, 'a');
  // Type and emptiness errors (-32602) log nothing, while length and character errors (-32005) log
  // a started entry first. Delete does not check characters, so "no such/name" succeeds with
  // deleted false and logs both entries. Refusing to delete default logs only started.
  const Case cases[] = {
      {"namespace.create", R"("x")", rpc_error_text(-32602, "params must be an array or object"), 0},
      {"namespace.create", R"({"quality":2})",
       rpc_error_text(-32602, "Invalid name: invalid type: null, expected a string"), 0},
      {"namespace.create", "[5]", rpc_error_text(-32602, "Invalid name: invalid type: integer `5`, expected a string"), 0},
      {"namespace.create", R"(["",2])", rpc_error_text(-32602, "Namespace name cannot be empty"), 0},
      {"namespace.create", json::array({long_name}).dump(),
       rpc_error_text(-32005, "Namespace name cannot exceed 64 characters"), 1},
      {"namespace.create", R"(["a b"])", rpc_error_text(-32005, "Namespace name must be alphanumeric (with _ or -)"), 1},
      {"namespace.delete", "", rpc_error_text(-32602, "Invalid name: invalid type: null, expected a string"), 0},
      {"namespace.delete", R"([""])", rpc_error_text(-32602, "Namespace name cannot be empty"), 0},
      {"namespace.delete", R"(["default"])", rpc_error_text(-32003, "Cannot delete default namespace"), 1},
      {"namespace.delete", R"(["no such/name"])", R"({"deleted":false,"docs_removed":0,"name":"no such/name"})", 2},
  };
  for (const auto& c : cases) {
    const std::size_t before = service.log().size();
    EXPECT_EQ(service.call(c.method, c.params), c.reply) << c.method << " " << c.params;
    auto added = service.log_since(before);
    EXPECT_EQ(added.size(), c.log_entries) << c.method << " " << c.params;
    if (c.log_entries == 1) {
      EXPECT_EQ(added[0]["status"], "started");
    }
  }
  // The 65-character name was rejected before anything was created on disk.
  EXPECT_FALSE(std::filesystem::exists(service.dir() / long_name));
  EXPECT_EQ(service.log().back()["message"], "Namespace 'no such/name' deleted (0 docs removed)");
}

// With a standalone process client no embedder is available, so a create that passes the name
// checks fails with -32001.
TEST(NamespaceMethods, CreateNeedsTheEmbedder) {
  boost::asio::io_context io;
  // Built directly, not through Service, so dispatch can run on this io_context with the
  // standalone client.
  auto state = kavo::testing::make_test_state(ProcClient::standalone(), io.get_executor());
  for (const auto& [params, message] : std::vector<std::pair<std::string, std::string>>{
           {R"(["n",3])", "Embedder for quality 3 (Quality) not available"},
           {R"(["n",258])", "Embedder for quality 2 (Balanced) not available"}}) {
    rpc::JsonRpcRequest request{"2.0", 1, "namespace.create", kjson::parse(params).value()};
    auto reply =
        kavo::testing::run_on(io, server::dispatch(api::MethodTable::builtin(), state, {}, std::move(request)));
    EXPECT_EQ(kjson::to_string(kjson::parse(reply.to_json()).value()["error"]), rpc_error_text(-32001, message));
  }
  // The name checks come first; nothing is logged.
  rpc::JsonRpcRequest empty{"2.0", 1, "namespace.create", json::array({""})};
  auto reply = kavo::testing::run_on(io, server::dispatch(api::MethodTable::builtin(), state, {}, std::move(empty)));
  EXPECT_NE(reply.to_json().find("Namespace name cannot be empty"), std::string::npos);
  EXPECT_TRUE(state->logger()->entries()->entries.empty());
  EXPECT_FALSE(state->namespaces()->get_config("n"));
}

// Deleting a namespace removes its vectors, its key-value store and its directory; recreating the
// name, even at another quality, starts empty.
TEST(NamespaceMethods, DeleteRemovesEverythingAndTheNameComesBack) {
  Service service;
  ASSERT_EQ(service.call("namespace.create", R"(["gone"])"), created(true, "gone", 1));
  json entries = json::array();
  // Twelve 384-dimension vectors fit the new namespace's default quality 1; docs_removed reports
  // 12 below.
  for (int i = 0; i < 12; ++i) entries.push_back(json::array({fmt::format("v{}", i), std::vector<float>(384, 0.5f)}));
  ASSERT_EQ(service.json_call("vectors.add", json::array({entries, "gone"}).dump())["total"], 12);
  ASSERT_EQ(service.call("kvs.set", R"({"namespace":"gone","key":"k","value":"v"})"),
            R"({"message":"Value set","success":true})");
  EXPECT_TRUE(std::filesystem::exists(service.dir() / "gone" / "q1" / "kvs.pelm"));

  EXPECT_EQ(service.call("namespace.delete", R"({"name":"gone"})"),
            R"({"deleted":true,"docs_removed":12,"name":"gone"})");
  EXPECT_FALSE(std::filesystem::exists(service.dir() / "gone"));
  EXPECT_EQ(service.log().back(), json({{"message", "Namespace 'gone' deleted (12 docs removed)"},
                                        {"metadata", {{"deleted", true}, {"docs_removed", 12}, {"name", "gone"}}},
                                        {"namespace", "gone"},
                                        {"operation", "delete_namespace"},
                                        {"status", "completed"}}));
  EXPECT_EQ(service.call("namespace.create", R"(["gone",3])"), created(true, "gone", 3));
  EXPECT_EQ(service.call("kvs.get", R"({"namespace":"gone","key":"k"})"),
            R"({"message":"Key not found","success":false})");
  EXPECT_EQ(service.json_call("index.count", R"(["gone"])")["count"], 0);
}

// list ignores its params entirely. stats falls back to default, reads sizes from the quality
// directory, and neither method logs.
TEST(NamespaceMethods, ListAndStats) {
  Service service;
  // Whatever params list gets, it answers.
  for (const char* params : {"", R"("text")", "5", "[1,2]", R"({"a":1})"}) {
    json listed = service.json_call("namespace.list", params);
    ASSERT_EQ(listed["namespaces"].size(), 1u) << params;
    json item = listed["namespaces"][0];
    EXPECT_EQ(item["name"], "default");
    EXPECT_EQ(item["embed_dim"], 384);
    EXPECT_EQ(item["quality_name"], "Fast");
    EXPECT_TRUE(item["storage_mb"].is_number_float());
    // Only five of the six fields are named here; the count also catches any field added or
    // removed.
    EXPECT_EQ(item.size(), 6u);
  }
  ASSERT_EQ(service.call("namespace.create", R"(["big",3])"), created(true, "big", 3));
  json entries = json::array();
  for (int i = 0; i < 10; ++i) entries.push_back(json::array({fmt::format("v{}", i), std::vector<float>(768, 0.25f)}));
  ASSERT_EQ(service.json_call("vectors.add", json::array({entries, "big"}).dump())["total"], 10);

  // Quality 3 puts the vector file under q3.
  const auto bytes = std::filesystem::file_size(service.dir() / "big" / "q3" / "rag.pelm");
  json big = service.json_call("namespace.stats", R"({"name":"big"})");
  EXPECT_EQ(big["doc_count"], 10);
  EXPECT_EQ(big["embed_dim"], 768);
  EXPECT_EQ(big["quality"], 3);
  EXPECT_EQ(big["quality_name"], "Quality");
  EXPECT_EQ(big["storage_bytes"], bytes);
  // storage_mb is bytes divided by 1048576 with no rounding; for example, 2097152 bytes gives 2.0.
  EXPECT_EQ(big["storage_mb"].get<double>(), static_cast<double>(bytes) / 1048576.0);
  EXPECT_EQ(service.json_call("namespace.list", "")["namespaces"].size(), 2u);

  // Stats of "default" for no name or a non-string one; an empty string is looked up as given.
  for (const char* params : {"", "null", "[]", "[7]", R"({"other":"big"})"}) {
    EXPECT_EQ(service.json_call("namespace.stats", params)["name"], "default") << params;
  }
  const std::string not_found = "Namespace not found: '{}'. Create it first with namespace.create";
  // An empty name is looked up as given and not found (-32004); a bare string as params is
  // rejected outright (-32602).
  EXPECT_EQ(service.call("namespace.stats", R"([""])"), rpc_error_text(-32004, fmt::format(fmt::runtime(not_found), "")));
  EXPECT_EQ(service.call("namespace.stats", R"({"name":"nope"})"),
            rpc_error_text(-32004, fmt::format(fmt::runtime(not_found), "nope")));
  EXPECT_EQ(service.call("namespace.stats", R"("default")"), rpc_error_text(-32602, "params must be an array or object"));
  // Neither method logs.
  const std::size_t before = service.log().size();
  service.call("namespace.list", "");
  service.call("namespace.stats", "");
  EXPECT_EQ(service.log().size(), before);
}

}  // namespace
}  // namespace kavo
