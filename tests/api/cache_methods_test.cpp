// cache.stats and cache.clear through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "coroutine_run.h"
#include "pelm/testing/simulated_disk.h"
#include "server/dispatcher.h"
#include "state.h"
#include "test_state.h"

namespace kavo {
namespace {

using kavo::testing::TempDataDir;
using nlohmann::json;
using pelm::testing::DiskOp;
using pelm::testing::SimulatedDisk;

class CacheMethods : public ::testing::Test {
 protected:
  // The reply's result, or its error, as compact JSON text.
  std::string call(const std::shared_ptr<AppState>& state, const std::string& method, json params = json()) {
    // Version "2.0" and id 1; params default to JSON null when the caller gives none.
    rpc::JsonRpcRequest request{"2.0", 1, method, std::move(params)};
    // Runs the dispatch coroutine to completion against the built-in method table.
    auto reply = kavo::testing::run_sync(server::dispatch(api::MethodTable::builtin(), state, {}, std::move(request)));
    return reply.result ? kjson::to_string(*reply.result)
                        : kjson::to_string(json{{"code", reply.error->code}, {"message", reply.error->message}});
  }

  // Stores n texts, "text 0" to "text <n-1>", all with the same 384-component vector of 0.25.
  static void seed(const AppState& state, std::size_t n) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) texts.push_back("text " + std::to_string(i));
    state.embedding_cache()->put_batch(texts, std::vector<std::vector<float>>(n, std::vector<float>(384, 0.25f)), 1);
  }

  boost::asio::io_context io_;
};

TEST_F(CacheMethods, StatsCountAndFileSizeThenClearOfFive) {
  auto state = kavo::testing::make_test_state(ProcClient::standalone(), io_.get_executor());
  seed(*state, 5);
  const auto path = state->embedding_cache()->path();
  const auto size = std::filesystem::file_size(path);
  // Both this call and the clear below pass parameters these methods ignore. size_mb is size_bytes
  // divided by 1048576.
  json stats = json::parse(call(state, "cache.stats", json::array({"ignored"})));
  EXPECT_EQ(stats, (json{{"count", 5}, {"size_bytes", size}, {"size_mb", static_cast<double>(size) / 1048576.0}}));

  EXPECT_EQ(call(state, "cache.clear", json{{"any", "thing"}}), R"({"cleared":true,"entries_removed":5})");
  EXPECT_EQ(json::parse(call(state, "cache.stats"))["count"], 0);
  // A second clear succeeds and reports 0 removed.
  EXPECT_EQ(call(state, "cache.clear"), R"({"cleared":true,"entries_removed":0})");
}

TEST_F(CacheMethods, SizeInMegabytesIsBytesOverOneMebibyte) {
  auto state = kavo::testing::make_test_state(ProcClient::standalone(), io_.get_executor());
  // 3145728 is exactly 3 × 1048576, so size_mb is 3, which kjson prints as "3.0".
  std::filesystem::resize_file(state->embedding_cache()->path(), 3145728);
  json stats = json::parse(call(state, "cache.stats"));
  EXPECT_EQ(stats["size_bytes"], 3145728);
  EXPECT_EQ(kjson::to_string(stats["size_mb"]), "3.0");
}

TEST_F(CacheMethods, AClearThatFailsKeepsEveryEntryAndSaysWhy) {
  TempDataDir dir;
  auto disk = SimulatedDisk::create();
  // The cache database sits on a simulated disk, so the test can make its syncs fail.
  auto db = pelm::Builder{}.create_with_backend(disk->backend());
  ASSERT_TRUE(db);
  auto cache = storage::EmbeddingCache::over(std::move(*db), dir.path() / "embedding_cache.pelm");
  ASSERT_TRUE(cache);
  auto namespaces = NamespaceManager::open(dir.path());
  ASSERT_TRUE(namespaces);
  auto state = std::make_shared<AppState>(1, std::move(*namespaces), "unused", *cache, ProcClient::standalone(),
                                          io_.get_executor());
  seed(*state, 3);
  // Fails the first sync and every one after it.
  disk->fail_nth(DiskOp::Sync, 1, /*and_after=*/true);
  json error = json::parse(call(state, "cache.clear"));
  EXPECT_EQ(error["code"], -32000);
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("Failed to clear cache: I/O error: ")) << error;
  // All 3 entries are still counted after the failed clear.
  EXPECT_EQ(json::parse(call(state, "cache.stats"))["count"], 3);
}

}  // namespace
}  // namespace kavo
