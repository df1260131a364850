// The corpus figures of info and stats: counted after records are stored, never opened by
// either, and read so that an import holding the corpus slot stalls stats on the blocking
// pool only, while info and health answer at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <pelm/database.h>

#include "embedderd_client.h"
#include "http_test_client.h"
#include "in_process_server.h"
#include "json_rpc.h"
#include "pending_request.h"
#include "server/routes.h"
#include "status_methods.h"
#include "test_state.h"

namespace kavo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json corpus_json(std::uint64_t count, std::uint64_t bytes) {
  return json{{"count", count}, {"db_bytes", bytes}, {"db_mb", static_cast<double>(bytes) / 1048576}};
}

TEST(CorpusFigures, StoredRecordsAreCountedByInfoAndStats) {
  boost::asio::io_context io;
  auto state = make_test_state(ProcClient::standalone(), io.get_executor());
  {
    auto guard = state->corpus();
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((*guard)->insert_batch({{"q1", "a1"}, {"q2", "a2"}, {"q3", "a3"}}).has_value());
  }
  EXPECT_EQ(call(state, "info")["corpus_count"], 3);
  const auto bytes = std::filesystem::file_size(state->corpus_path());
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(call(state, "stats")["corpus"], corpus_json(3, bytes));
}

TEST(CorpusFigures, AStoreLockedAtStartUpIsNeverOpenedByThem) {
  TempDataDir dir;  // outlives the state
  std::optional<pelm::Database> holder;
  {
    auto opened = pelm::Database::create(dir.path() / "corpus.pelm");
    ASSERT_TRUE(opened.has_value());
    holder.emplace(std::move(*opened));
  }
  boost::asio::io_context io;
  auto state = std::make_shared<AppState>(open_state(dir.path(), ProcClient::standalone(), io.get_executor()));
  ASSERT_EQ(state->corpus_storage()->published(), nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "lock held" : "lock gone");
    EXPECT_EQ(call(state, "info")["corpus_count"], 0);
    EXPECT_EQ(call(state, "stats")["corpus"], corpus_json(0, 0));
    EXPECT_EQ(state->corpus_storage()->published(), nullptr);
    holder.reset();
  }
}

// One I/O worker: info and health answer on it while four stats calls wait for the slot on
// the blocking pool; released, the four answer.
TEST(CorpusFigures, WhileTheSlotIsHeldStatsWaitsOffTheIoWorker) {
  boost::asio::io_context io;
  auto state = make_test_state(ProcClient::standalone(), io.get_executor());
  InProcessServer server(server::build_routes(state), 1);
  std::optional<storage::CorpusSlot::Guard> held(state->corpus_storage()->lock());

  std::vector<std::unique_ptr<PendingRequest>> stats;
  for (int i = 0; i < 4; ++i) {
    stats.push_back(
        std::make_unique<PendingRequest>(server.path(), post("/rpc", rpc_request("stats"))));
    ASSERT_TRUE(stats.back()->sent());
  }
  TestConnection monitor(server.path());
  for (const char* method : {"info", "health", "info"}) {
    const std::string reply = rpc_text(monitor, method);
    EXPECT_NE(reply.find("\"result\""), std::string::npos) << method << ": " << reply;
  }
  for (const auto& call : stats) EXPECT_FALSE(call->answered(50ms)) << "stats answered while the slot was held";

  held.reset();
  for (const auto& call : stats) {
    ASSERT_TRUE(call->answered(10s));
    EXPECT_NE(call->received().find(R"("corpus":{"count":0,)"), std::string::npos);
  }
}

}  // namespace
}  // namespace kavo::testing
