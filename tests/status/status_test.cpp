// info, health and stats through the dispatcher, over a small fixture of namespaces.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <kjson/writer.h>
#include <nlohmann/json.hpp>
#include <pelm/database.h>

#include "embedderd_client.h"
#include "status_methods.h"
#include "storage/db.h"
#include "test_state.h"

namespace kavo::testing {
namespace {

using nlohmann::json;

// Creation is checked with EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT_* macros
// only work inside functions that return void.
std::shared_ptr<const EmbedderdClient> daemon_client() {
  // Never reached: info, health and stats only ask whether a client is attached.
  auto client = EmbedderdClient::create("http://127.0.0.1:9");
  EXPECT_TRUE(client.has_value());
  return std::make_shared<const EmbedderdClient>(std::move(*client));
}

// The result with the resident-memory figures, which differ from run to run, blanked out.
std::string without_rss(std::string reply) {
  // Static, so the pattern is compiled once; the number class also covers exponent forms, so a
  // reply holding "rss_bytes":12345678,"rss_mb":11.77 becomes "rss_bytes":R,"rss_mb":R.
  static const std::regex rss(R"j("rss_bytes":[0-9]+,"rss_mb":[0-9.e+-]+)j");
  return std::regex_replace(reply, rss, R"j("rss_bytes":R,"rss_mb":R)j");
}

// With a daemon client attached, models_loaded reads "remote(embedderd)" and the reranker counts
// as available, even with no models and only the empty "default" namespace.
TEST(InfoAndHealth, OneEmptyDefaultNamespaceWithTheDaemonClient) {
  boost::asio::io_context io;
  auto state = make_test_state(ProcClient::standalone(), io.get_executor(), daemon_client());
  EXPECT_EQ(call_text(state, "info"),
            R"j({"jsonrpc":"2.0","id":1,"result":{"corpus_count":0,"models_loaded":"remote(embedderd)",)j"
            R"j("namespace_count":1,"reranker_available":true,"total_doc_count":0}})j");
  const std::string healthy =
      R"j({"jsonrpc":"2.0","id":1,"result":{"doc_count":0,"model_count":0,"models":"remote(embedderd)",)j"
      R"j("models_loaded":true,"namespace_count":1,"remote_embedderd":true,"reranker_available":true,"status":"ok"}})j";
  EXPECT_EQ(call_text(state, "health"), healthy);
  // Whatever params come along play no part.
  for (const json& params : {json("str"), json(42), json::array({1}), json{{"namespace", "x"}}}) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(call_text(state, "health", params), healthy);
    EXPECT_EQ(call(state, "info", params)["namespace_count"], 1);
  }
}

// test_state() attaches no daemon client, so models read as empty, the reranker as unavailable and
// health as "degraded".
TEST(InfoAndHealth, WithoutTheDaemonClientHealthIsDegraded) {
  auto state = test_state();
  EXPECT_EQ(call_text(state, "info"), R"j({"jsonrpc":"2.0","id":1,"result":{"corpus_count":0,"models_loaded":"",)j"
                                      R"j("namespace_count":1,"reranker_available":false,"total_doc_count":0}})j");
  EXPECT_EQ(call_text(state, "health"),
            R"j({"jsonrpc":"2.0","id":1,"result":{"doc_count":0,"model_count":0,"models":"",)j"
            R"j("models_loaded":false,"namespace_count":1,"remote_embedderd":false,"reranker_available":false,)j"
            R"j("status":"degraded"}})j");
}

// "default" (Q1, empty); "big" (Q3) with 1,000 ids in its index and no stored rows; "half"
// (Q2) with 10 ids in its index and 7 "docs" rows; "locked" (Q1), whose "rag.pelm" another
// open held when it was created, so it has no store, with 3 ids in its index.
class StatsFixture : public ::testing::Test {
 protected:
  // The order matters: "locked/q1/rag.pelm" is created and kept open by holder before
  // namespaces.create("locked"), so that namespace's store fails to open; holder is released when
  // SetUp returns. value_or(false) counts an error the same as a refused create.
  void SetUp() override {
    state_ = make_test_state(ProcClient::standalone(), io_.get_executor(), daemon_client());
    auto& namespaces = *state_->namespaces();
    ASSERT_TRUE(namespaces.create("big", 3).value_or(false));
    ASSERT_TRUE(namespaces.create("half", 2).value_or(false));
    const auto locked_dir = namespaces.data_dir() / "locked" / "q1";
    std::filesystem::create_directories(locked_dir);
    auto holder = pelm::Database::create(locked_dir / "rag.pelm");
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE(namespaces.create("locked", 1).value_or(false));

    // The index holds only ids and vectors: "big" uses 768 dimensions, "half" and "locked" use
    // 384.
    add_to_index("big", 1000, 768);
    add_to_index("half", 10, 384);
    add_to_index("locked", 3, 384);
    // Seven rows go into "half"'s store through put_batch, each carrying a 384-float vector;
    // "half" therefore has 10 ids in memory but 7 stored.
    std::vector<float> vector(384, 0.5f);
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) ids.push_back("doc" + std::to_string(i));
    std::vector<storage::DocWrite> rows;
    for (const auto& id : ids) rows.push_back({id, "text", vector, nullptr});
    auto stored = namespaces.with_namespace("half", [&](NamespaceState& ns) {
      ASSERT_NE(ns.storage(), nullptr);
      ASSERT_TRUE(ns.storage()->put_batch(rows).has_value());
    });
    ASSERT_TRUE(stored.has_value());
    // A null storage for "locked" confirms the open held by holder kept its store from opening.
    ASSERT_TRUE(namespaces.with_namespace("locked", [](NamespaceState& ns) { EXPECT_EQ(ns.storage(), nullptr); }));
  }

  // Ids are "name::i", such as "big::0" to "big::999", and each vector is filled with 0.25; both
  // the outer result (namespace found) and the inner one (add succeeded) must hold.
  void add_to_index(const std::string& name, int count, std::size_t dimension) {
    std::vector<std::string> ids;
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < count; ++i) {
      ids.push_back(name + "::" + std::to_string(i));
      vectors.emplace_back(dimension, 0.25f);
    }
    auto added =
        state_->namespaces()->with_namespace(name, [&](NamespaceState& ns) { return ns.index().add(ids, vectors); });
    ASSERT_TRUE(added.has_value() && added->has_value());
  }

  // The corpus object for an open, empty-or-filled store: its file's length as reported now.
  json corpus_json(std::uint64_t count) const {
    // The size is read at call time, so the figure follows whatever the corpus store has written
    // so far.
    const auto bytes = std::filesystem::file_size(state_->corpus_path());
    return json{{"count", count}, {"db_bytes", bytes}, {"db_mb", static_cast<double>(bytes) / 1048576}};
  }

  // storage_mb of "default" and "half" in the list, as the file system reports them.
  double storage_mb(const std::string& name) {
    // Returns -1 when the name is not in the manager's list.
    for (const auto& info : state_->namespaces()->list()) {
      if (info.name == name) return static_cast<double>(info.storage_bytes) / 1048576.0;
    }
    return -1;
  }

  boost::asio::io_context io_;
  std::shared_ptr<AppState> state_;
};

// Worked figures: vectors_bytes is ids × embed_dim × bytes_per_value, and each id costs 20 bytes.
// For "big" (Q3, 1 byte per value) that gives 1000×768×1 = 768000 plus 20000 = 788000 bytes, which
// is 788000/1048576 ≈ 0.7515 MB. "half" (Q2, 2 bytes) gives 10×384×2 = 7680 + 200, and "locked"
// gives 3×384 = 1152 + 60.
TEST_F(StatsFixture, FiguresPerNamespace) {
  struct Case {
    const char* name;
    json params;
    const char* ns;
    bool exists;
    int quality, embed_dim, bytes_per_value;
    std::uint64_t in_memory, in_storage, vectors_bytes, id_bytes, total_bytes;
    double total_mb;
    bool has_store;
  };
  // A name is accepted as the first array element or as the "namespace" member; null, an empty
  // string, a number, an empty object or no params all fall back to "default". An unknown name
  // reports quality 0, dimension 0 and 2 bytes per value.
  const Case cases[] = {
      {"Q3 with 1,000 ids", json::array({"big"}), "big", true, 3, 768, 1, 1000, 0, 768000, 20000, 788000,
       0.751495361328125, true},
      {"Q2: 10 in memory, 7 stored",
       {{"namespace", "half"}},
       "half",
       true,
       2,
       384,
       2,
       10,
       7,
       7680,
       200,
       7880,
       7880.0 / 1048576,
       true},
      {"store failed to open", json::array({"locked"}), "locked", true, 1, 384, 1, 3, 0, 1152, 60, 1212,
       1212.0 / 1048576, false},
      {"unknown name", json::array({"nope"}), "nope", false, 0, 0, 2, 0, 0, 0, 0, 0, 0.0, false},
      {"no params", nullptr, "default", true, 1, 384, 1, 0, 0, 0, 0, 0, 0.0, true},
      {"null", json::array({nullptr}), "default", true, 1, 384, 1, 0, 0, 0, 0, 0, 0.0, true},
      {"empty string", json::array({""}), "default", true, 1, 384, 1, 0, 0, 0, 0, 0, 0.0, true},
      {"a number", json::array({42}), "default", true, 1, 384, 1, 0, 0, 0, 0, 0, 0.0, true},
      {"empty object", json::object(), "default", true, 1, 384, 1, 0, 0, 0, 0, 0, 0.0, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json r = call(state_, "stats", tc.params);
    ASSERT_TRUE(r.contains("config")) << r;
    EXPECT_EQ(r["namespace"], tc.ns);
    EXPECT_EQ(r["namespace_exists"], tc.exists);
    EXPECT_EQ(r["config"], (json{{"bytes_per_value", tc.bytes_per_value},
                                 {"embed_dim", tc.embed_dim},
                                 {"model_count", 0},
                                 {"models_loaded", "remote(embedderd)"},
                                 {"namespace_quality", tc.quality}}));
    EXPECT_EQ(r["documents"], (json{{"in_memory", tc.in_memory}, {"in_storage", tc.in_storage}}));
    EXPECT_EQ(r["memory"], (json{{"id_bytes", tc.id_bytes},
                                 {"total_bytes", tc.total_bytes},
                                 {"total_mb", tc.total_mb},
                                 {"vectors_bytes", tc.vectors_bytes},
                                 {"vectors_mb", static_cast<double>(tc.vectors_bytes) / 1048576}}));
    // db_bytes is non-zero exactly when the namespace has an open store; the unknown name and
    // "locked" both give 0.
    const std::uint64_t db_bytes = r["storage"]["db_bytes"];
    EXPECT_EQ(db_bytes > 0, tc.has_store);
    EXPECT_EQ(r["storage"]["db_mb"], static_cast<double>(db_bytes) / 1048576);
    // The same for every name: corpus, process and the namespaces list.
    EXPECT_EQ(r["corpus"], corpus_json(0));
    EXPECT_GT(r["process"]["rss_bytes"], 0u);
    // Four namespaces: "default", "big", "half" and "locked".
    EXPECT_EQ(r["namespaces"]["count"], 4);
    ASSERT_EQ(r["namespaces"]["list"].size(), 4u);
  }
}

// The reply's list keeps the manager's order, and storage_mb is a floating-point number even when
// it is zero.
TEST_F(StatsFixture, ListFollowsTheManagerAndMegabytesAreDoubles) {
  const json r = call(state_, "stats");
  std::vector<std::string> listed;
  for (const auto& info : state_->namespaces()->list()) listed.push_back(info.name);
  ASSERT_EQ(r["namespaces"]["list"].size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const json& item = r["namespaces"]["list"][i];
    EXPECT_EQ(item["name"], listed[i]);
    EXPECT_EQ(item["storage_mb"], storage_mb(listed[i]));
    EXPECT_TRUE(item["storage_mb"].is_number_float());
  }
  // The position of "big" in the manager's list picks its entry; its doc_count of 1000 comes from
  // the index, since nothing is stored for it.
  const json& big = r["namespaces"]["list"][std::find(listed.begin(), listed.end(), "big") - listed.begin()];
  EXPECT_EQ(big["doc_count"], 1000);
  const json& locked = r["namespaces"]["list"][std::find(listed.begin(), listed.end(), "locked") - listed.begin()];
  // With no store, "locked" reports no storage.
  EXPECT_EQ(locked["storage_mb"], 0.0);
}

TEST_F(StatsFixture, ReplyTextForAnUnknownNameAndTheStoreLessOne) {
  // The expected list text is built from the manager's own figures, and json(...).dump() formats
  // each double the way the reply does.
  std::string list;
  for (const auto& info : state_->namespaces()->list()) {
    if (!list.empty()) list += ',';
    list += R"j({"doc_count":)j" + std::to_string(info.doc_count) + R"j(,"name":")j" + info.name +
            R"j(","storage_mb":)j" + json(static_cast<double>(info.storage_bytes) / 1048576.0).dump() + "}";
  }
  // The whole reply text is compared once the resident-memory numbers are blanked out, because
  // those change from run to run.
  EXPECT_EQ(without_rss(call_text(state_, "stats", json::array({"nope"}))),
            R"j({"jsonrpc":"2.0","id":1,"result":{"config":{"bytes_per_value":2,"embed_dim":0,"model_count":0,)j"
            R"j("models_loaded":"remote(embedderd)","namespace_quality":0},"corpus":)j" +
                kjson::to_string(corpus_json(0)) +
                R"j(,)j"
                R"j("documents":{"in_memory":0,"in_storage":0},"memory":{"id_bytes":0,"total_bytes":0,"total_mb":0.0,)j"
                R"j("vectors_bytes":0,"vectors_mb":0.0},"namespace":"nope","namespace_exists":false,)j"
                R"j("namespaces":{"count":4,"list":[)j" +
                list +
                R"j(]},"process":{"rss_bytes":R,"rss_mb":R},)j"
                R"j("storage":{"db_bytes":0,"db_mb":0.0}}})j");
  // "locked" counts its three indexed ids in memory but reports no stored rows and no store bytes.
  const std::string locked = call_text(state_, "stats", json::array({"locked"}));
  EXPECT_NE(locked.find(R"j("documents":{"in_memory":3,"in_storage":0})j"), std::string::npos) << locked;
  EXPECT_NE(locked.find(R"j("storage":{"db_bytes":0,"db_mb":0.0})j"), std::string::npos) << locked;
}

// Unlike health, which ignores its params, stats rejects a string, number or boolean with -32602;
// only arrays and objects are parsed for a name.
TEST_F(StatsFixture, ParamsThatAreNeitherArrayNorObjectAreRefused) {
  for (const json& params : {json("str"), json(42), json(true)}) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(call_text(state_, "stats", params),
              R"j({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"params must be an array or object"}})j");
  }
}

}  // namespace
}  // namespace kavo::testing
