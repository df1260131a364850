// A search filter of many keys, sent to the real server: the memory it takes is bounded by the
// request, not by the number of keys times the namespace's document count.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "json_rpc.h"
#include "kavo_server.h"
#include "launcher.h"
#include "test_files.h"

namespace kavo::testing {
namespace {

using nlohmann::json;

TEST(FilterMemoryProcess, AFilterOfManyKeysStaysWithinTheRequestsOwnSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's quarantine holds freed memory";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory multiplies the resident size";
#endif
  TempDir root("kavo-filter-memory");
  standin::DaemonProcess daemon;
  KavoServer server(server_env((root / "home").string(), daemon.url(), (root / "proc.sock").string()), root.path());
  auto connection = server.connect_when_ready();
  ASSERT_TRUE(connection) << server.stderr_text();

  json docs = json::array();
  for (int i = 0; i < 1000; ++i) {
    docs.push_back({{"id", "book" + std::to_string(i % 3) + "::" + std::to_string(i)},
                    {"text", "document " + std::to_string(i)},
                    {"metadata", {{"lang", i % 2 ? "en" : "de"}}}});
  }
  ASSERT_TRUE(rpc_reply(*connection, "index.add", json{{"docs", docs}}).contains("result"));
  const long before = process_status_kib(server.pid(), "VmHWM");

  // 150,000 keys in a request of under 2 MiB. A column of every key over the 1,000 documents
  // took 4 bytes per key and document: some 600 MB more at the peak.
  json many = json::object();
  for (int j = 0; j < 150'000; ++j) many["k" + std::to_string(j)] = "";
  json reply = rpc_reply(*connection, "search", json{{"query", "document"}, {"filters", many}, {"rerank", false}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump().substr(0, 500);
  EXPECT_TRUE(reply["result"]["hits"].empty());
  const long peak = process_status_kib(server.pid(), "VmHWM");
  EXPECT_LT(peak - before, 256 * 1024) << "VmHWM " << before << " KiB before, " << peak << " KiB after";

  // Filters of a few keys still pass what they name.
  reply = rpc_reply(*connection, "search",
                    json{{"query", "document 4"},
                         {"top_k", 1000},
                         {"filters", {{"book", "BOOK1"}, {"lang", "EN"}}},
                         {"rerank", false}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump().substr(0, 500);
  EXPECT_EQ(reply["result"]["hits"].size(), 167u);  // i = 1 mod 3 and odd: i = 1 mod 6

  connection.reset();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderr_text();
}

}  // namespace
}  // namespace kavo::testing
