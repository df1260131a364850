// Each writing method on stores whose disk fails: it answers its error and changes nothing;
// the disks' durable images, opened as a data directory, hold exactly what the replies said.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "namespace.h"
#include "pelm/testing/simulated_disk.h"
#include "service_fixture.h"
#include "storage/db.h"
#include "storage/kvs.h"

namespace kavo {
namespace {

using nlohmann::json;
using pelm::testing::DiskOp;
using pelm::testing::SimulatedDisk;
using testing::Service;

// Builds vectors.add params as an array whose only element is the entry list; every vector has 384
// floats with only the first set to 1.0, and each text is "text of <id>", which the checks below
// read back.
std::string vectors_of(std::initializer_list<const char*> ids) {
  json entries = json::array();
  for (const char* id : ids) {
    std::vector<float> v(384, 0.0f);
    v[0] = 1.0f;
    entries.push_back(json{{"id", id}, {"vector", v}, {"text", std::string("text of ") + id}});
  }
  return json::array({entries}).dump();
}

// Truncates first, so the file holds exactly the given bytes.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every writer meets a failing disk from a fixed baseline, and the disks' durable images are then
// opened as a real data directory.
TEST(InjectedFailures, EveryWriterAnswersItsErrorAndChangesNothing) {
  auto rag_disk = SimulatedDisk::create();
  auto kvs_disk = SimulatedDisk::create();
  Service service;
  {
    // Both databases sit on the simulated disks' backends, so each write and sync the stores issue
    // passes through the faults armed below.
    auto rag_db = pelm::Builder{}.create_with_backend(rag_disk->backend());
    auto kvs_db = pelm::Builder{}.create_with_backend(kvs_disk->backend());
    ASSERT_TRUE(rag_db && kvs_db);
    auto store = storage::Storage::over(std::move(*rag_db), "/nonexistent/rag.pelm", false);
    auto kvs = storage::KvsStorage::over(std::move(*kvs_db), "/nonexistent/kvs.pelm");
    ASSERT_TRUE(store && kvs);
    // Swaps these stores into the "default" namespace; the ASSERT on the result checks that the
    // callback ran on an existing namespace.
    auto moved = service.state()->namespaces()->with_namespace(
        "default", [&](NamespaceState& s) { s.replace_stores_for_testing(std::move(*store), std::move(*kvs)); });
    ASSERT_TRUE(moved);
  }
  // The baseline that every failing case must leave untouched: vectors a and b, and key k holding
  // "kept".
  ASSERT_EQ(service.call("vectors.add", vectors_of({"a", "b"})), R"({"added":2,"namespace":"default","total":2})");
  ASSERT_EQ(service.call("kvs.set", R"({"namespace":"default","key":"k","value":"kept"})"),
            R"({"message":"Value set","success":true})");

  // One pass per kind of disk operation: each pass arms a fault for Write, then for Sync, on both
  // disks at once, so whichever store a method touches fails.
  for (DiskOp op : {DiskOp::Write, DiskOp::Sync}) {
    rag_disk->fail_nth(op, 1, true);
    kvs_disk->fail_nth(op, 1, true);
    struct Case {
      const char* method;
      std::string params;
      int code;
      const char* prefix;
    };
    // Vector and index writers answer -32000 with any message; key-value writers answer -32001
    // with a method-specific prefix. The two kvs.set cases cover overwriting k and adding a new
    // key.
    const Case cases[] = {
        {"vectors.add", vectors_of({"a", "c"}), -32000, ""},
        {"vectors.delete", R"(["a"])", -32000, ""},
        {"index.delete", R"(["b"])", -32000, ""},
        {"index.clear", "[]", -32000, ""},
        {"index.delete_db", "[]", -32000, ""},
        {"kvs.set", R"({"namespace":"default","key":"k","value":"lost"})", -32001, "Failed to set KVS value: "},
        {"kvs.set", R"({"namespace":"default","key":"new","value":"lost"})", -32001, "Failed to set KVS value: "},
        {"kvs.delete", R"({"namespace":"default","key":"k"})", -32001, "Failed to delete KVS key: "},
        {"kvs.clear", R"({"namespace":"default"})", -32001, "Failed to clear KVS: "},
    };
    for (const auto& c : cases) {
      // Remembered so only the entries this call adds are checked.
      const std::size_t logged = service.log().size();
      json reply = service.json_call(c.method, c.params);
      ASSERT_TRUE(reply.contains("code")) << c.method << " " << reply;
      EXPECT_EQ(reply["code"], c.code) << c.method;
      const std::string message = reply["message"];
      // The length check means an empty prefix still demands a non-empty message.
      EXPECT_TRUE(message.starts_with(c.prefix) && message.size() > std::string_view(c.prefix).size())
          << c.method << " " << message;
      // Failed key-value writes log nothing; the others leave their entry "started".
      for (const auto& e : service.log_since(logged)) EXPECT_EQ(e["status"], "started") << c.method << " " << e;
      // Cases run one after another on the same stores, so these checks also show that no failure
      // left partial state that a later case could expose.
      EXPECT_EQ(service.json_call("index.count", "[]")["count"], 2) << c.method;
      EXPECT_EQ(service.json_call("vectors.get", R"(["a"])")["text"], "text of a") << c.method;
      EXPECT_TRUE(service.json_call("vectors.get", R"(["c"])")["vector"].is_null()) << c.method;
      EXPECT_EQ(service.json_call("kvs.get", R"({"namespace":"default","key":"k"})")["value"], "kept") << c.method;
    }
    // Cleared before the next pass arms the other operation kind.
    rag_disk->clear_faults();
    kvs_disk->clear_faults();
  }

  // The durable images as a data directory: exactly what the replies said.
  testing::TempDataDir image;
  const auto dir = image.path() / "default" / "q1";
  std::filesystem::create_directories(dir);
  write_file(dir / "rag.pelm", rag_disk->durable_contents());
  write_file(dir / "kvs.pelm", kvs_disk->durable_contents());
  // b must survive because index.delete of b failed, c must be absent because its add failed, and
  // k alone must remain with "kept".
  Service reopened({}, image.path());
  EXPECT_EQ(reopened.json_call("index.count", "[]")["count"], 2);
  EXPECT_EQ(reopened.json_call("vectors.get", R"(["a"])")["text"], "text of a");
  EXPECT_EQ(reopened.json_call("vectors.get", R"(["b"])")["text"], "text of b");
  EXPECT_TRUE(reopened.json_call("vectors.get", R"(["c"])")["vector"].is_null());
  EXPECT_EQ(reopened.call("kvs.list", R"({"namespace":"default"})"),
            R"({"count":1,"keys":["k"],"message":"Found 1 keys","success":true})");
  EXPECT_EQ(reopened.json_call("kvs.get", R"({"namespace":"default","key":"k"})")["value"], "kept");
}

}  // namespace
}  // namespace kavo
