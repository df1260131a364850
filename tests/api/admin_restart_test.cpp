// What the removal, namespace, raw-vector and key-value methods leave behind across restarts
// of the real server.
#include <csignal>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pelm/types.h"
#include "restart_fixture.h"
#include "storage/kvs.h"

namespace kavo::testing {
namespace {

using nlohmann::json;

// Builds a `dimension`-long vector of zeros with only the first component set to `head`, so
// `dimension` must be at least 1; the default of 384 is the length every vector in these tests
// uses.
std::vector<float> vec(float head, std::size_t dimension = 384) {
  std::vector<float> v(dimension, 0.0f);
  v[0] = head;
  return v;
}

class AdminRestart : public RestartFixture {
 protected:
  // Every id gets the same vector, `vec(1.0f)`, and the text "text of <id>", which later checks
  // compare against. The parameters go as the positional pair [entries, namespace], and callers
  // read "total" from the returned result.
  json add_vectors(const std::string& ns, const std::vector<std::string>& ids) {
    json entries = json::array();
    for (const auto& id : ids) entries.push_back(json{{"id", id}, {"vector", vec(1.0f)}, {"text", "text of " + id}});
    return result("vectors.add", json::array({entries, ns}));
  }
  // Sorts the names so a comparison with a fixed list does not depend on the order in which
  // namespace.list returns them.
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    const json list = result("namespace.list", nullptr);
    for (const auto& item : list["namespaces"]) names.push_back(item["name"]);
    std::sort(names.begin(), names.end());
    return names;
  }
  // A key with no "value" in the result reads as "<absent>", so a missing key can be compared as
  // an ordinary string.
  std::string kvs_value(const std::string& ns, const std::string& key) {
    json got = result("kvs.get", json{{"namespace", ns}, {"key", key}});
    return got.value("value", std::string("<absent>"));
  }
};

TEST_F(AdminRestart, RemovalsHoldAndDeleteDbLeavesAFreshFileThatSurvives) {
  ASSERT_TRUE(start()) << server_stderr();
  ASSERT_TRUE(result("namespace.create", json::array({"docs"}))["created"]);
  ASSERT_TRUE(result("namespace.create", json::array({"gone"}))["created"]);
  ASSERT_TRUE(result("namespace.create", json::array({"wiped"}))["created"]);
  EXPECT_EQ(add_vectors("docs", {"before"})["total"], 1);
  EXPECT_EQ(add_vectors("default", {"a", "b", "c"})["total"], 3);
  EXPECT_EQ(add_vectors("wiped", {"w"})["total"], 1);
  EXPECT_EQ(add_vectors("gone", {"g"})["total"], 1);
  ASSERT_EQ(result("kvs.set", json{{"namespace", "docs"}, {"key", "k"}, {"value", "v"}})["success"], true);
  ASSERT_EQ(result("kvs.set", json{{"namespace", "gone"}, {"key", "k"}, {"value", "v"}})["success"], true);

  // Wipes only the documents of "docs". The two adds that follow then total 2 ("after" and "late")
  // rather than 3, which shows that "before" is gone.
  EXPECT_EQ(result("index.delete_db", json::array({"docs"})), json({{"deleted", true}, {"namespace", "docs"}}));
  EXPECT_EQ(add_vectors("docs", {"after"})["total"], 1);
  // These entries carry text and no vector, yet they count toward the same total as the raw-vector
  // add above: 1 + 1 = 2.
  EXPECT_EQ(
      result("index.add", json::array({json::array({json{{"id", "late"}, {"text", "late text"}}}), "docs"}))["total"],
      2);
  // With no namespace given, both deletes act on "default" and leave only "c" of a, b and c, which
  // is why its count is 1 after the restart.
  EXPECT_TRUE(result("vectors.delete", json::array({"a"}))["deleted"]);
  EXPECT_TRUE(result("index.delete", json::array({"b"}))["deleted"]);
  EXPECT_TRUE(result("index.clear", json::array({"wiped"}))["cleared"]);
  EXPECT_TRUE(result("namespace.delete", json::array({"gone"}))["deleted"]);

  // A SIGKILL gives the server no chance to flush at shutdown, so only what each call had already
  // made durable can pass the checks below.
  ASSERT_TRUE(restart(SIGKILL)) << server_stderr();
  // "wiped" is still listed after index.clear, while "gone" is missing after namespace.delete.
  EXPECT_EQ(listed(), (std::vector<std::string>{"default", "docs", "wiped"}));
  // After delete_db the namespace still has a store file at its usual path, and the writes made
  // after the wipe survived in it.
  EXPECT_TRUE(std::filesystem::exists(data_ + "/docs/q1/rag.pelm"));
  EXPECT_FALSE(std::filesystem::exists(data_ + "/gone"));
  EXPECT_EQ(result("index.count", json::array({"docs"}))["count"], 2);
  EXPECT_EQ(result("vectors.get", json::array({"after", "docs"}))["text"], "text of after");
  EXPECT_EQ(result("index.get", json::array({"late", "docs"}))["text"], "late text");
  EXPECT_TRUE(result("vectors.get", json::array({"before", "docs"}))["vector"].is_null());
  // delete_db left the key-value store of "docs" untouched: the key set before the wipe still
  // reads "v".
  EXPECT_EQ(kvs_value("docs", "k"), "v");
  EXPECT_EQ(result("index.count", json::array())["count"], 1);
  EXPECT_EQ(result("vectors.get", json::array({"c"}))["text"], "text of c");
  EXPECT_TRUE(result("vectors.get", json::array({"a"}))["vector"].is_null());
  EXPECT_TRUE(result("index.get", json::array({"b"}))["text"].is_null());
  EXPECT_EQ(result("index.count", json::array({"wiped"}))["count"], 0);
  // The name deleted before the restart comes back empty.
  ASSERT_TRUE(result("namespace.create", json::array({"gone"}))["created"]);
  // Re-creating "gone" does not bring back its old key, so namespace.delete removed its key-value
  // data too.
  EXPECT_EQ(kvs_value("gone", "k"), "<absent>");
  // `stop` yields an optional exit status; an absent status becomes -1 and fails the check.
  EXPECT_EQ(stop(SIGTERM).value_or(-1), 0);
}

TEST_F(AdminRestart, RawVectorsDropMetadataForGood) {
  ASSERT_TRUE(start()) << server_stderr();
  // Positional search parameters: query "tagged", 5, namespace "default", false, and the metadata
  // filter {"k": "v"}.
  const json filtered = json::array({"tagged", 5, "default", false, json{{"k", "v"}}});
  EXPECT_EQ(result("index.add", json::parse(R"([[{"id":"m","text":"tagged","metadata":{"k":"v"}}]])"))["total"], 1);
  ASSERT_EQ(result("search", filtered)["hits"].size(), 1u);
  // A raw-vector add with the existing id "m" replaces the document. The filter no longer matches,
  // before or after the restart, while index.get shows the new text.
  EXPECT_EQ(add_vectors("default", {"m"})["total"], 1);
  EXPECT_TRUE(result("search", filtered)["hits"].empty());
  ASSERT_TRUE(restart(SIGTERM)) << server_stderr();
  EXPECT_TRUE(result("search", filtered)["hits"].empty());
  EXPECT_EQ(result("index.get", json::array({"m"}))["text"], "text of m");
  EXPECT_EQ(stop(SIGTERM).value_or(-1), 0);
}

TEST_F(AdminRestart, KeyValueBytesAndNoValueInAnyLog) {
  ASSERT_TRUE(start()) << server_stderr();
  // A distinctive value, so its absence can be checked by a substring search of the logs and of
  // every file.
  const std::string mark = "MARKED-VALUE-5c1e";
  ASSERT_EQ(result("kvs.set", json{{"namespace", "default"}, {"key", "secret"}, {"value", mark}})["success"], true);
  ASSERT_EQ(result("kvs.set", json{{"namespace", "default"}, {"key", "accent"}, {"value", "\u00e9"}})["success"], true);
  ASSERT_EQ(result("kvs.set", json{{"namespace", "default"}, {"key", "emoji"}, {"value", "\U0001F600"}})["success"],
            true);
  // The whole reply is dumped, so the value is searched for in every field and not just in the
  // messages.
  const std::string logs = result("logs.get", json::object()).dump();
  EXPECT_EQ(logs.find(mark), std::string::npos);
  EXPECT_NE(logs.find("secret"), std::string::npos);  // keys may be logged
  // The server is stopped before the test opens its key-value file directly, so the server is not
  // using the file during the raw writes.
  ASSERT_EQ(stop(SIGTERM).value_or(-1), 0);

  {
    // Writes three byte strings that are not valid UTF-8 (0xFF 0xFE, the overlong 0xC0 0x80, an
    // encoded surrogate) straight into the store's data table, which no RPC call here could do.
    auto kvs = storage::KvsStorage::open(data_ + "/default/q1/kvs.pelm");
    ASSERT_TRUE(kvs) << kvs.error().message();
    auto txn = (*kvs)->database().begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = txn->open_table(storage::kKvsDataTable);
      ASSERT_TRUE(table);
      const std::vector<std::vector<std::uint8_t>> binary = {{0xFF, 0xFE}, {0xC0, 0x80}, {0xED, 0xA0, 0x80}};
      for (std::size_t i = 0; i < binary.size(); ++i) {
        ASSERT_TRUE(table->insert("bin" + std::to_string(i), pelm::ByteView(binary[i])));
      }
    }
    ASSERT_TRUE(txn->commit());
  }

  ASSERT_TRUE(start()) << server_stderr();
  // Each of the three invalid byte strings reads back as the text "(binary data)", while the
  // accented and emoji values below come back exactly as stored.
  for (const char* key : {"bin0", "bin1", "bin2"}) EXPECT_EQ(kvs_value("default", key), "(binary data)") << key;
  EXPECT_EQ(kvs_value("default", "accent"), "\u00e9");
  EXPECT_EQ(kvs_value("default", "emoji"), "\U0001F600");
  EXPECT_EQ(kvs_value("default", "secret"), mark);
  EXPECT_EQ(stop(SIGTERM).value_or(-1), 0);
  // No file the server wrote but the store itself holds the value.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".pelm") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(mark), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace kavo::testing
