// kvs.get, kvs.set, kvs.list, kvs.clear and kvs.delete through the dispatcher, on a whole
// state over a temporary data directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "namespace.h"
#include "json_rpc.h"
#include "service_fixture.h"
#include "storage/kvs.h"

namespace kavo {
namespace {

using nlohmann::json;
using testing::rpc_error_text;
using testing::Service;

// Writes raw bytes under `key` with the engine, beside the handlers.
void put_raw(Service& service, const std::string& key, std::vector<std::uint8_t> bytes) {
  // Writes straight through the engine, bypassing kvs.set; get_or_init_kvs creates the store on
  // first use.
  auto done = service.state()->namespaces()->with_namespace("default", [&](NamespaceState& s) {
    auto kvs = s.get_or_init_kvs();
    ASSERT_TRUE(kvs);
    auto txn = (*kvs)->database().begin_write();
    ASSERT_TRUE(txn);
    {
      // The table sits in its own scope so it is released before the commit runs.
      auto table = txn->open_table(storage::kKvsDataTable);
      ASSERT_TRUE(table);
      ASSERT_TRUE(table->insert(key, pelm::ByteView(bytes)));
    }
    ASSERT_TRUE(txn->commit());
  });
  ASSERT_TRUE(done);
}

// Each case keeps every earlier field valid, so the message shows which check runs first: object
// shape, then namespace, then key, then value. For example, {} reports the namespace, not the key.
TEST(KvsMethods, ParameterChecksInOrder) {
  Service service;
  const char* bad_object = "Invalid parameters: expected object";
  const char* bad_ns = "Missing or invalid namespace parameter";
  const char* bad_key = "Missing or invalid key parameter";
  const char* bad_value = "Missing or invalid value parameter";
  struct Case {
    const char* method;
    const char* params;
    const char* message;
  };
  // Empty params count as not an object, and only string values pass: 5 and {"a":1} are both
  // rejected.
  const Case cases[] = {
      {"kvs.get", R"(["default","k"])", bad_object},
      {"kvs.get", "", bad_object},
      {"kvs.list", "5", bad_object},
      {"kvs.clear", R"("default")", bad_object},
      {"kvs.set", "{}", bad_ns},
      {"kvs.set", R"({"key":"k","value":"v"})", bad_ns},
      {"kvs.list", R"({"namespace":null})", bad_ns},
      {"kvs.delete", R"({"namespace":5,"key":"k"})", bad_ns},
      {"kvs.get", R"({"namespace":"default"})", bad_key},
      {"kvs.set", R"({"namespace":"default","value":"v"})", bad_key},
      {"kvs.delete", R"({"namespace":"default","key":1})", bad_key},
      {"kvs.set", R"({"namespace":"default","key":"k"})", bad_value},
      {"kvs.set", R"({"namespace":"default","key":"k","value":5})", bad_value},
      {"kvs.set", R"({"namespace":"default","key":"k","value":{"a":1}})", bad_value},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service.call(c.method, c.params), rpc_error_text(-32602, c.message)) << c.method << " " << c.params;
  }
  // A missing namespace is -32001, for readers and writers alike; the store is not created.
  const std::string missing =
      rpc_error_text(-32001, "Failed to access KVS: Namespace not found: 'nope'. Create it first with namespace.create");
  // All fields are valid here, so only the namespace lookup can fail; every method gives the same
  // -32001 text with its "Failed to access KVS: " prefix.
  for (const char* method : {"kvs.get", "kvs.set", "kvs.list", "kvs.clear", "kvs.delete"}) {
    EXPECT_EQ(service.call(method, R"({"namespace":"nope","key":"k","value":"v"})"), missing) << method;
  }
  // No rejected call, checked or missing, writes a log entry.
  EXPECT_TRUE(service.log().empty());
}

// Replies and log entries of a full set, get, delete and clear sequence on the default namespace.
TEST(KvsMethods, ResponsesAndLogEntries) {
  Service service;
  // The key-value store file lives under the default namespace's quality-1 directory.
  const auto kvs_path = service.dir() / "default" / "q1" / "kvs.pelm";
  ASSERT_FALSE(std::filesystem::exists(kvs_path));
  // The first call of any kind creates the store; an empty namespace means "default".
  EXPECT_EQ(service.call("kvs.get", R"({"namespace":"","key":"k"})"), R"({"message":"Key not found","success":false})");
  // A read alone creates the store file, even though it finds nothing.
  EXPECT_TRUE(std::filesystem::exists(kvs_path));

  struct Step {
    const char* method;
    const char* params;
    const char* reply;
  };
  // The second set uses the empty namespace, ignores the extra field and overwrites "one". Empty
  // key and empty value are both stored. A second delete of k answers success false. The first
  // clear counts 1 because only the "" key is left after k is deleted.
  const Step steps[] = {
      {"kvs.set", R"({"namespace":"default","key":"k","value":"one"})", R"({"message":"Value set","success":true})"},
      {"kvs.set", R"({"namespace":"","key":"k","value":"two","extra":1})", R"({"message":"Value set","success":true})"},
      {"kvs.get", R"({"namespace":"default","key":"k"})",
       R"({"message":"Value retrieved","success":true,"value":"two"})"},
      {"kvs.set", R"({"namespace":"default","key":"","value":""})", R"({"message":"Value set","success":true})"},
      {"kvs.get", R"({"namespace":"default","key":""})", R"({"message":"Value retrieved","success":true,"value":""})"},
      {"kvs.delete", R"({"namespace":"default","key":"k"})", R"({"message":"Key deleted","success":true})"},
      {"kvs.delete", R"({"namespace":"default","key":"k"})", R"({"message":"Key not found","success":false})"},
      {"kvs.get", R"({"namespace":"default","key":"k"})", R"({"message":"Key not found","success":false})"},
      {"kvs.clear", R"({"namespace":"default"})", R"({"count":1,"message":"Cleared 1 entries","success":true})"},
      {"kvs.clear", R"({"namespace":"default"})", R"({"count":0,"message":"Cleared 0 entries","success":true})"},
      {"kvs.list", R"({"namespace":"default"})", R"({"count":0,"keys":[],"message":"Found 0 keys","success":true})"},
  };
  for (const auto& s : steps) EXPECT_EQ(service.call(s.method, s.params), s.reply) << s.method << " " << s.params;

  // Builds one expected log entry; the metadata differs by operation.
  auto entry = [](const char* op, const char* status, const std::string& message, json metadata) {
    return json{{"message", message},
                {"metadata", std::move(metadata)},
                {"namespace", "default"},
                {"operation", op},
                {"status", status}};
  };
  // Only set, delete and clear log, each as a started entry then a completed one; gets and lists
  // log nothing. A delete of a missing key still completes, with deleted false, and clear logs
  // under clear_namespace.
  const std::vector<json> expected = {
      entry("kvs_set", "started", "Set KVS key 'k'", json::object()),
      entry("kvs_set", "completed", "KVS key 'k' set successfully", {{"key", "k"}}),
      entry("kvs_set", "started", "Set KVS key 'k'", json::object()),
      entry("kvs_set", "completed", "KVS key 'k' set successfully", {{"key", "k"}}),
      entry("kvs_set", "started", "Set KVS key ''", json::object()),
      entry("kvs_set", "completed", "KVS key '' set successfully", {{"key", ""}}),
      entry("kvs_delete", "started", "Delete KVS key 'k'", json::object()),
      entry("kvs_delete", "completed", "KVS key 'k' deleted", {{"deleted", true}, {"key", "k"}}),
      entry("kvs_delete", "started", "Delete KVS key 'k'", json::object()),
      entry("kvs_delete", "completed", "KVS key 'k' deleted", {{"deleted", false}, {"key", "k"}}),
      entry("clear_namespace", "started", "Clear all KVS data", json::object()),
      entry("clear_namespace", "completed", "Cleared 1 KVS entries", {{"deleted_count", 1}}),
      entry("clear_namespace", "started", "Clear all KVS data", json::object()),
      entry("clear_namespace", "completed", "Cleared 0 KVS entries", {{"deleted_count", 0}}),
  };
  EXPECT_EQ(service.log(), expected);
}

// Inserted out of order; list returns keys in byte order, so upper case precedes lower case: A, B,
// a, ab, ba.
TEST(KvsMethods, ListIsBytewiseOverTheWholeTable) {
  Service service;
  for (const char* key : {"ba", "a", "B", "ab", "A"}) {
    ASSERT_EQ(service.call("kvs.set", fmt::format(R"({{"namespace":"default","key":"{}","value":"v"}})", key)),
              R"({"message":"Value set","success":true})");
  }
  const std::string all = R"({"count":5,"keys":["A","B","a","ab","ba"],"message":"Found 5 keys","success":true})";
  // A missing, empty or non-string prefix lists every key; "a" matches a and ab but not ba, and
  // "abc" matches nothing.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"namespace":"default"})", all},
      {R"({"namespace":"default","prefix":""})", all},
      {R"({"namespace":"default","prefix":5})", all},
      {R"({"namespace":"default","prefix":null})", all},
      {R"({"namespace":"default","prefix":"a"})",
       R"({"count":2,"keys":["a","ab"],"message":"Found 2 keys","success":true})"},
      {R"({"namespace":"default","prefix":"abc"})", R"({"count":0,"keys":[],"message":"Found 0 keys","success":true})"},
  };
  for (const auto& [params, reply] : cases) EXPECT_EQ(service.call("kvs.list", params), reply) << params;
}

TEST(KvsMethods, ValuesAreBytesAndNeverLogged) {
  Service service;
  // Not UTF-8: a reversed BOM, an overlong NUL, a lone surrogate.
  const std::vector<std::vector<std::uint8_t>> binary = {{0xFF, 0xFE}, {0xC0, 0x80}, {0xED, 0xA0, 0x80}};
  // Stored with put_raw, because kvs.set only takes JSON strings.
  for (std::size_t i = 0; i < binary.size(); ++i) put_raw(service, "bin" + std::to_string(i), binary[i]);
  for (std::size_t i = 0; i < binary.size(); ++i) {
    // Values that are not valid UTF-8 come back as the literal placeholder "(binary data)", not as
    // their bytes.
    EXPECT_EQ(service.call("kvs.get", fmt::format(R"({{"namespace":"default","key":"bin{}"}})", i)),
              R"x({"message":"Value retrieved","success":true,"value":"(binary data)"})x");
  }
  // Two- and four-byte UTF-8 characters round-trip unchanged; the marker value is then searched
  // for in the log.
  for (const char* value : {"\u00e9", "\U0001F600", "SECRET-VALUE-MARK"}) {
    const json params{{"namespace", "default"}, {"key", "text"}, {"value", value}};
    ASSERT_EQ(service.call("kvs.set", params.dump()), R"({"message":"Value set","success":true})");
    EXPECT_EQ(service.json_call("kvs.get", R"({"namespace":"default","key":"text"})")["value"], value);
  }
  // No log entry may contain a stored value, only its key.
  for (const auto& e : service.log()) EXPECT_EQ(e.dump().find("SECRET-VALUE-MARK"), std::string::npos) << e;
}

}  // namespace
}  // namespace kavo
