// vectors.add/get/delete/search and index.delete/clear/delete_db through the dispatcher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "eventually.h"
#include "json_rpc.h"
#include "namespace.h"
#include "runtime.h"
#include "service_fixture.h"

namespace kavo {
namespace {

using nlohmann::json;
using testing::rpc_error_text;
using testing::Service;

// A 384-dimension vector with `head` in front and zeros after.
std::vector<float> vec(std::vector<float> head, std::size_t dimension = 384) {
  // resize pads with zeros up to `dimension`, and a head longer than that is cut down to it.
  head.resize(dimension, 0.0f);
  return head;
}

// Builds the object form of an entry; the "text" member appears only when a text is given.
json entry(const std::string& id, const std::vector<float>& v, std::optional<std::string> text = std::nullopt) {
  json e{{"id", id}, {"vector", v}};
  if (text) e["text"] = *text;
  return e;
}

// Sends the positional form [entries, namespace] and returns the compact text of the result or of
// the error object.
std::string add(Service& service, json entries, const std::string& ns = "default") {
  return service.call("vectors.add", json::array({std::move(entries), ns}).dump());
}

// Collects the hit ids in the order the reply lists them, so a comparison also checks the ranking.
std::vector<std::string> hit_ids(const json& result) {
  std::vector<std::string> ids;
  for (const auto& hit : result["hits"]) ids.push_back(hit["id"]);
  return ids;
}

// Each malformed entries value is rejected with -32602 before anything is logged; "[]" fails as
// null because a position past the end reads as null.
TEST(VectorMethods, EntryReaderMessages) {
  Service service;
  const std::string v384 = json(vec({1.0f})).dump();
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "Invalid entries: invalid type: null, expected a sequence"},
      {R"([{"id":"a"}])", "Invalid entries: invalid type: map, expected a sequence"},
      {"[[5]]", "Invalid entries: invalid type: integer `5`, expected struct VectorEntry"},
      {R"([[["a"]]])", "Invalid entries: invalid length 1, expected struct VectorEntry with 3 elements"},
      {"[[[\"a\"," + v384 + ",\"t\",1]]]", "Invalid entries: invalid length 4, expected fewer elements in array"},
      {R"([[{}]])", "Invalid entries: missing field `id`"},
      {R"([[{"vector":[1]}]])", "Invalid entries: missing field `id`"},
      {R"([[{"id":"a"}]])", "Invalid entries: missing field `vector`"},
      {R"([[{"id":"a","vector":["x"]}]])", "Invalid entries: invalid type: string \"x\", expected f32"},
      {R"([[{"id":"a","vector":[1],"text":5}]])", "Invalid entries: invalid type: integer `5`, expected a string"},
  };
  for (const auto& [params, message] : cases) {
    EXPECT_EQ(service.call("vectors.add", params), rpc_error_text(-32602, message)) << params;
  }
  // An empty entry list still gets its namespace checked, and a missing one is -32004 with its own
  // "Create it first." text.
  EXPECT_EQ(service.call("vectors.add", R"([[],"nope"])"),
            rpc_error_text(-32004, "Namespace not found: 'nope'. Create it first."));
  // No failed call here left a log entry, so validation runs before the operation is logged.
  EXPECT_TRUE(service.log().empty());
}

TEST(VectorMethods, AddChecksEveryEntryFirstAndStoresTexts) {
  Service service;
  // Zero entries succeed with added 0 and total 0 and still leave a log message.
  EXPECT_EQ(add(service, json::array()), R"({"added":0,"namespace":"default","total":0})");
  EXPECT_EQ(service.log().back()["message"], "No vectors to add");

  // A bad length anywhere stops the whole call before anything is stored.
  EXPECT_EQ(add(service, json::array({entry("a", vec({1.0f})), entry("b", {1.0f, 2.0f})})),
            rpc_error_text(-32602, "Vector dimension mismatch for 'b': expected 384, got 2"));
  // The failure log entry has status "failed", empty metadata and the same message as the error
  // reply.
  EXPECT_EQ(service.log().back(), json({{"message", "Vector dimension mismatch for 'b': expected 384, got 2"},
                                        {"metadata", json::object()},
                                        {"namespace", "default"},
                                        {"operation", "vectors_add"},
                                        {"status", "failed"}}));
  // Count 0 proves that "a", which was valid and came first, was not stored either.
  EXPECT_EQ(service.json_call("index.count", "[]")["count"], 0);

  // Object and array forms, a null text, extra members; the same id twice keeps the later vector.
  json entries = json::array({entry("a", vec({1.0f, 0.5f}), "first"), json::array({"b", vec({0.0f, 1.0f})}),
                              json::array({"c", vec({0.0f, 0.0f, 1.0f}), nullptr}),
                              json{{"id", "a"}, {"vector", vec({1.0f, 0.5f})}, {"text", "again"}, {"extra", 1}}});
  // An empty namespace string reads as "default"; added counts all 4 entries while total is 3,
  // because the second "a" replaced the first.
  EXPECT_EQ(service.call("vectors.add", json{{"entries", entries}, {"namespace", ""}}.dump()),
            R"({"added":4,"namespace":"default","total":3})");
  EXPECT_EQ(service.log().back()["message"], "Added 4 vectors (total: 3)");

  // The later "a" wins: its text is "again". Its vector comes back as 384 values in which 1.0 and
  // 0.0 read back exactly, while 0.5 reads back as 0.5039370059967041.
  json a = service.json_call("vectors.get", R"(["a"])");
  EXPECT_EQ(a["dimensions"], 384);
  EXPECT_EQ(a["text"], "again");
  EXPECT_EQ(a["vector"][0], 1.0);
  EXPECT_EQ(a["vector"][1], 0.5039370059967041);
  EXPECT_EQ(a["vector"][2], 0.0);
  EXPECT_EQ(a["vector"].size(), 384u);
  // A non-string namespace falls back to "default", and an entry stored without text reads back
  // with text "".
  EXPECT_EQ(service.json_call("vectors.get", R"({"id":"b","namespace":5})")["text"], "");
  // A null text in the array form also reads back as "".
  EXPECT_EQ(service.json_call("vectors.get", R"(["c"])")["text"], "");
  // An unknown id in an existing namespace is not an error: text and vector are null and
  // dimensions come from the namespace.
  EXPECT_EQ(service.call("vectors.get", R"(["never"])"),
            R"({"dimensions":384,"id":"never","namespace":"default","text":null,"vector":null})");
  EXPECT_EQ(service.call("vectors.get", R"(["a","nope"])"), rpc_error_text(-32004, "Namespace not found: 'nope'"));
  EXPECT_EQ(service.call("vectors.get", "[5]"),
            rpc_error_text(-32602, "Invalid id: invalid type: integer `5`, expected a string"));

  // find returning 1 checks that the reply text begins with {"created":true.
  ASSERT_EQ(service.call("namespace.create", R"(["wide",3])").find("\"created\":true"), 1u);
  // A namespace created at quality 3 reports 768 dimensions, against 384 at quality 1.
  EXPECT_EQ(service.json_call("vectors.get", R"(["x","wide"])")["dimensions"], 768);
}

// vectors.add over an id that index.add stored with metadata replaces the whole row, so the
// metadata filter no longer matches and the stored row has no metadata.
TEST(VectorMethods, AddDropsStoredMetadataOfItsIds) {
  Service service;
  ASSERT_EQ(service.call("index.add", R"([[{"id":"m","text":"tagged","metadata":{"k":"v"}}]])"),
            R"({"added":1,"namespace":"default","quality":1,"total":1})");
  const std::string filtered = R"(["tagged",5,"default",false,{"k":"v"}])";
  ASSERT_EQ(hit_ids(service.json_call("search", filtered)), std::vector<std::string>{"m"});
  ASSERT_EQ(add(service, json::array({entry("m", vec({1.0f}))})), R"({"added":1,"namespace":"default","total":1})");
  EXPECT_TRUE(hit_ids(service.json_call("search", filtered)).empty());
  auto rows = service.state()->namespaces()->with_namespace("default",
                                                            [](NamespaceState& s) { return s.storage()->load_all(); });
  ASSERT_TRUE(rows && *rows);
  ASSERT_EQ((*rows)->size(), 1u);
  EXPECT_FALSE((*rows)->front().metadata);
}

// The namespace is replaced by one of another quality after the handler read its
// configuration and before its write runs (the blocking pool is held busy meanwhile): the
// write must meet the new dimension before anything reaches the store.
TEST(VectorMethods, AddToANamespaceReplacedAtAnotherQualityStoresNothing) {
  Service service;
  NamespaceManager& namespaces = *service.state()->namespaces();
  ASSERT_TRUE(namespaces.create("swap", 1).value());

  // Posts one blocking task per expected pool thread (at least 4) so that the handler's write
  // cannot start on the pool until `release` is set.
  const std::size_t pool_threads = std::max(4u, std::thread::hardware_concurrency());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> busy = 0;
  for (std::size_t i = 0; i < pool_threads; ++i) {
    boost::asio::post(blocking_pool(), [&busy, released] {
      ++busy;
      released.wait();
    });
  }
  // Wait until every blocker is running; before that, the write could still get a free thread.
  ASSERT_TRUE(testing::eventually([&] { return busy == pool_threads; }));

  std::string reply;
  // The call runs on its own thread because Service::call drives io_ until the reply, and that
  // reply waits on the held pool.
  std::thread caller([&] { reply = add(service, json::array({entry("a", vec({1.0f}), "t")}), "swap"); });
  // The "started" vectors_add entry shows that the handler has read the namespace configuration
  // and is now waiting for the pool.
  const bool started = testing::eventually([&] {
    const auto entries = service.log();
    return !entries.empty() && entries.back()["operation"] == "vectors_add";
  });
  // The swap happens only if the call started, but the pool is always released and the caller
  // joined, so a failure cannot leave threads blocked.
  if (started) {
    EXPECT_TRUE(namespaces.remove("swap").value().deleted);
    EXPECT_TRUE(namespaces.create("swap", 3).value());
  }
  release.set_value();
  caller.join();
  // Asserted only after the join, so the test never returns with a joinable thread, which would
  // call std::terminate.
  ASSERT_TRUE(started);

  // The write checked the new namespace's 768 dimensions against the 384-value vector and failed
  // with -32000 instead of storing it.
  EXPECT_EQ(reply, rpc_error_text(-32000, "Vector dimension mismatch: expected 768, got 384"));
  // The failed write added no completion entry; the last log entry is still the "started" one.
  EXPECT_EQ(service.log().back()["status"], "started");
  // Neither memory nor storage of the new namespace holds "a".
  EXPECT_EQ(service.call("vectors.get", R"(["a","swap"])"),
            R"({"dimensions":768,"id":"a","namespace":"swap","text":null,"vector":null})");
  EXPECT_EQ(service.json_call("stats", R"(["swap"])")["documents"],
            json({{"in_memory", 0}, {"in_storage", 0}}));
}

// Twelve vectors near the query and one pointing the other way give 13 entries, enough to see caps
// of 3, 10 and all.
TEST(VectorMethods, SearchReadsTopKAndChecksTheQuery) {
  Service service;
  json entries = json::array();
  for (int i = 0; i < 12; ++i) entries.push_back(entry(fmt::format("v{}", i), vec({1.0f, i * 0.1f}), "t"));
  entries.push_back(json::array({"bare", vec({-1.0f})}));
  ASSERT_EQ(add(service, entries), R"({"added":13,"namespace":"default","total":13})");
  const std::string q = json(vec({1.0f})).dump();
  // vectors.search keeps top_k as a full 64-bit number: 0 gives no hits, unreadable values fall
  // back to 10, and 2^32+10 is not cut to 10 but only limited by the 13 stored entries.
  const std::pair<const char*, std::size_t> top_ks[] = {
      {"3", 3},     {"0", 0},           {"-1", 10},
      {"2.5", 10},  {R"("5")", 10},     {"5.0", 10},
      {"null", 10}, {"4294967306", 13}, {"18446744073709551615", 13},
  };
  for (const auto& [top_k, n] : top_ks) {
    json result = service.json_call("vectors.search", fmt::format("[{},{},\"default\"]", q, top_k));
    EXPECT_EQ(result["hits"].size(), n) << top_k;
    EXPECT_EQ(result["namespace"], "default");
  }
  // The log records the untruncated top_k from the last row of the loop.
  EXPECT_EQ(service.log().back(), json({{"message", "Found 13 hits"},
                                        {"metadata", {{"hits", 13}, {"top_k", 18446744073709551615ull}}},
                                        {"namespace", "default"},
                                        {"operation", "vectors_search"},
                                        {"status", "completed"}}));
  // With the namespace omitted, "default" is searched; top_k 20 returns all 13 entries.
  json all = service.json_call("vectors.search", fmt::format("[{},20]", q));
  for (const auto& hit : all["hits"]) {
    // Each hit has exactly id, score and text, and no vector.
    EXPECT_EQ(hit.size(), 3u) << hit;
    EXPECT_TRUE(hit.contains("id") && hit.contains("score") && hit.contains("text")) << hit;
  }
  // "bare" points away from the query, so it ranks last, and its missing text reads as "".
  EXPECT_EQ(all["hits"].back()["id"], "bare");
  EXPECT_EQ(all["hits"].back()["text"], "");

  const std::size_t before = service.log().size();
  // A 383-value query against a 384-dimension namespace is rejected with -32602.
  EXPECT_EQ(service.call("vectors.search", json::array({vec({1.0f}, 383)}).dump()),
            rpc_error_text(-32602, "Vector dimension mismatch: expected 384, got 383"));
  EXPECT_EQ(service.call("vectors.search", json::array({vec({1.0f}), 5, "nope"}).dump()),
            rpc_error_text(-32004, "Namespace not found: 'nope'"));
  EXPECT_EQ(service.call("vectors.search", "[]"),
            rpc_error_text(-32602, "Invalid vector: invalid type: null, expected a sequence"));
  EXPECT_EQ(service.call("vectors.search", R"([[1,"x"]])"),
            rpc_error_text(-32602, "Invalid vector: invalid type: string \"x\", expected f32"));
  EXPECT_EQ(service.log().size(), before);
}

// Deleting "one" and then "two" leaves "three", which moved into the freed first slot.
TEST(RemovalMethods, DeleteMovesTheLastSlotAndLogs) {
  Service service;
  ASSERT_EQ(add(service, json::array({entry("one", vec({1.0f})), entry("two", vec({0.0f, 1.0f})),
                                      entry("three", vec({0.0f, 0.0f, 1.0f}))})),
            R"({"added":3,"namespace":"default","total":3})");
  struct Case {
    const char* method;
    const char* params;
    std::string reply;
    // The case fields are the method, its parameters, the expected reply and the message of the
    // completion entry.
    const char* completion;  // null: the entry stays "started"
  };
  // The missing-namespace text for deletes and clears ends "with namespace.create", unlike the one
  // that vectors.add gives.
  const std::string missing = "Namespace not found: 'nope'. Create it first with namespace.create";
  const Case cases[] = {
      {"vectors.delete", R"(["one"])", R"({"deleted":true,"id":"one","namespace":"default"})", "Vector 'one' deleted"},
      {"vectors.delete", R"(["one"])", R"({"deleted":false,"id":"one","namespace":"default"})",
       "Vector 'one' not found"},
      {"index.delete", R"({"id":"two"})", R"({"deleted":true,"id":"two","namespace":"default"})", "Doc 'two' deleted"},
      {"index.delete", R"(["ghost",""])", R"({"deleted":false,"id":"ghost","namespace":"default"})",
       "Doc 'ghost' not found"},
      {"index.delete", R"(["x","nope"])", rpc_error_text(-32004, missing), nullptr},
      {"vectors.delete", R"(["x","nope"])", rpc_error_text(-32004, missing), nullptr},
  };
  // Each call adds a "started" entry, then a completion entry unless the namespace was missing.
  for (const auto& c : cases) {
    const std::size_t before = service.log().size();
    EXPECT_EQ(service.call(c.method, c.params), c.reply) << c.method << " " << c.params;
    auto added = service.log_since(before);
    // ASSERT leaves the whole test when the entry count is wrong, so added[1] is never read past
    // the end.
    ASSERT_EQ(added.size(), c.completion ? 2u : 1u) << c.method << " " << c.params;
    EXPECT_EQ(added[0]["status"], "started");
    if (c.completion) {
      EXPECT_EQ(added[1]["message"], c.completion);
    }
  }
  // index.delete with no id fails on the null first parameter.
  EXPECT_EQ(service.call("index.delete", "[]"),
            rpc_error_text(-32602, "Invalid id: invalid type: null, expected a string"));
  // "three" moved into the first slot and is still whole.
  EXPECT_EQ(service.json_call("index.count", "[]")["count"], 1);
  // Element 2 is still 1.0 after the move, so the vector was copied whole.
  EXPECT_EQ(service.json_call("vectors.get", R"(["three"])")["vector"][2], 1.0);
  EXPECT_EQ(hit_ids(service.json_call("vectors.search", json::array({vec({0.0f, 0.0f, 1.0f})}).dump())),
            std::vector<std::string>{"three"});
  // A deleted id reads back with null text and no error.
  EXPECT_EQ(service.json_call("index.get", R"(["one"])")["text"], nullptr);
}

TEST(RemovalMethods, ClearAndDeleteDbKeepTheNamespace) {
  Service service;
  // The namespace's quality-1 directory, which holds both rag.pelm and kvs.pelm.
  const auto dir = service.dir() / "default" / "q1";
  ASSERT_EQ(add(service, json::array({entry("a", vec({1.0f}), "ta")})),
            R"({"added":1,"namespace":"default","total":1})");
  ASSERT_EQ(service.call("kvs.set", R"({"namespace":"default","key":"k","value":"v"})"),
            R"({"message":"Value set","success":true})");

  EXPECT_EQ(service.call("index.clear", "[]"), R"({"cleared":true,"namespace":"default"})");
  EXPECT_EQ(service.log().back()["message"], "Namespace cleared");
  EXPECT_EQ(service.json_call("index.count", "[]")["count"], 0);
  EXPECT_EQ(service.json_call("kvs.get", R"({"namespace":"default","key":"k"})")["value"], "v");
  EXPECT_EQ(service.call("index.clear", R"(["nope"])"),
            rpc_error_text(-32004, "Namespace not found: 'nope'. Create it first with namespace.create"));
  // A clear of a missing namespace leaves only its "started" entry.
  EXPECT_EQ(service.log().back()["status"], "started");

  ASSERT_EQ(add(service, json::array({entry("b", vec({1.0f}), "tb")})),
            R"({"added":1,"namespace":"default","total":1})");
  // Held open across the call: the old file must end unlinked, with a new one at its path.
  const int old_file = ::open((dir / "rag.pelm").c_str(), O_RDONLY | O_CLOEXEC);
  // The descriptor keeps the old file's inode alive so its link count can be read after delete_db.
  ASSERT_GE(old_file, 0);
  // delete_db, including its missing-namespace failure, adds no log entries.
  const std::size_t logged = service.log().size();
  EXPECT_EQ(service.call("index.delete_db", R"({"namespace":"default"})"), R"({"deleted":true,"namespace":"default"})");
  EXPECT_EQ(service.call("index.delete_db", R"(["nope"])"),
            rpc_error_text(-32004, "Namespace not found: 'nope'. Create it first with namespace.create"));
  EXPECT_EQ(service.log().size(), logged);
  // A new file in place of the old one; the key-value store stays; later adds reach the new file.
  struct stat old_stat {};
  // fstat reads the held inode; st_nlink 0 means the old file was unlinked rather than emptied in
  // place.
  ASSERT_EQ(::fstat(old_file, &old_stat), 0);
  ::close(old_file);
  EXPECT_EQ(old_stat.st_nlink, 0u);
  EXPECT_TRUE(std::filesystem::exists(dir / "rag.pelm"));
  EXPECT_TRUE(std::filesystem::exists(dir / "kvs.pelm"));
  // The namespace itself stays listed after delete_db.
  EXPECT_EQ(service.json_call("namespace.list", "")["namespaces"].size(), 1u);
  EXPECT_EQ(service.json_call("index.count", "[]")["count"], 0);
  ASSERT_EQ(add(service, json::array({entry("c", vec({1.0f}), "tc")})),
            R"({"added":1,"namespace":"default","total":1})");
  // The new file at the old path holds only "c", added after delete_db, and nothing from before.
  auto rows = service.state()->namespaces()->with_namespace("default",
                                                            [](NamespaceState& s) { return s.storage()->load_all(); });
  ASSERT_TRUE(rows && *rows);
  ASSERT_EQ((*rows)->size(), 1u);
  EXPECT_EQ((*rows)->front().id, "c");
}

}  // namespace
}  // namespace kavo
