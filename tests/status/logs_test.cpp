// logs.get, logs.stream and logs.clear over a full ring of known content.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging/operation_log.h"
#include "status_methods.h"
#include "test_state.h"

namespace kavo::testing {
namespace {

using logging::OperationType;
using nlohmann::json;

// 600 operations, 950 entries pushed, so the ring keeps the newest 500:
//   ids 226-300: search / vectors_add / embed in turn (by id mod 3: 1, 2, 0), namespace
//                "ns", each opening followed at once by its completion (ids 1-225 evicted);
//   ids 301-500: add_docs, namespace "" for odd ids and "NS" for even ones, left
//                started, except that ids divisible by 4 fail right after opening;
//   ids 501-600: rerank, namespace "ns", left started.
class FullRing : public ::testing::Test {
 protected:
  // log_operation_start hands out ids from 1 in order. Ids 1-300 each log an opening and a
  // completion (600 entries). Ids 301-500 log 200 openings plus 50 errors, and ids 501-600 log 100
  // openings: 950 entries in all. The newest 500 are 100 + 250 + 150, the last 150 being ids
  // 226-300.
  void SetUp() override {
    auto& logger = *state_->logger();
    // The array is indexed by i % 3, so i = 1 gives Search, 2 gives VectorsAdd and 3 gives Embed.
    constexpr OperationType kPhaseOne[] = {OperationType::Embed, OperationType::Search, OperationType::VectorsAdd};
    for (std::uint64_t i = 1; i <= 300; ++i) {
      const auto id = logger.log_operation_start(kPhaseOne[i % 3], "ns", "op " + std::to_string(i));
      // Checks that ids really start at 1 and rise by one, which all the expected ids below rely
      // on.
      ASSERT_EQ(id, i);
      logger.log_operation_complete(id, "ns", "done", 0, json{{"i", i}});
    }
    for (std::uint64_t i = 301; i <= 500; ++i) {
      // Odd i gives a nonzero i % 2 and so the empty namespace. Every i divisible by 4 is even, so
      // its error entry is also under NS.
      const auto id = logger.log_operation_start(OperationType::AddDocs, i % 2 ? "" : "NS", "add");
      if (i % 4 == 0) logger.log_operation_error(id, "NS", "broken", 0);
    }
    for (std::uint64_t i = 501; i <= 600; ++i) logger.log_operation_start(OperationType::Rerank, "ns", "rerank");
  }

  std::shared_ptr<AppState> state_ = test_state();
};

TEST_F(FullRing, LogsGetFiltersNewestFirstAndStopsAtTheLimit) {
  struct Case {
    const char* name;
    json params;
    std::size_t count;
    std::uint64_t first_id;  // of the newest entry returned
    std::uint64_t last_id;   // of the oldest entry returned
  };
  // Worked counts: failed means ids 304, 308, …, 500, so (500 − 304) / 4 + 1 = 50. vectors_add
  // means ids 227, 230, …, 299, which is 25 ids with two entries each. NS has 100 even openings
  // plus 50 errors, three entries per four ids, so the newest 100 reach down to the error and
  // opening of 368.
  const Case cases[] = {
      {"no params: the 100 newest", nullptr, 100, 600, 501},
      {"no filter", json::object(), 100, 600, 501},
      {"limit 0", {{"limit", 0}}, 0, 0, 0},
      {"limit past the ring", {{"limit", 1000}}, 500, 600, 226},
      {"limit under the matches", {{"status", "completed"}, {"limit", 5}}, 5, 300, 296},
      {"operation vectors_add", {{"operation", "vectors_add"}}, 50, 299, 227},
      {"operation in the wrong case filters nothing", {{"operation", "Search"}}, 100, 600, 501},
      {"operation that is a category filters nothing", {{"operation", "index"}}, 100, 600, 501},
      {"status completed", {{"status", "completed"}}, 75, 300, 226},
      {"status failed", {{"status", "failed"}}, 50, 500, 304},
      {"status in_progress: nothing writes it", {{"status", "in_progress"}}, 0, 0, 0},
      {"namespace empty", {{"namespace", ""}}, 100, 499, 301},
      {"namespace NS, case kept", {{"namespace", "NS"}, {"limit", 1000}}, 150, 500, 302},
      {"namespace NS at the default limit", {{"namespace", "NS"}}, 100, 500, 368},
      {"combination matching only the oldest",
       {{"operation", "search"}, {"namespace", "ns"}, {"status", "completed"}},
       25,
       298,
       226},
      {"fewer matches than the limit", {{"operation", "add_docs"}, {"status", "failed"}, {"limit", 60}}, 50, 500, 304},
      {"wrong-typed members count as missing",
       {{"limit", "5"}, {"operation", 1}, {"namespace", nullptr}, {"status", true}},
       100,
       600,
       501},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json result = call(state_, "logs.get", tc.params);
    ASSERT_TRUE(result.is_object()) << result;
    // total is the ring size, 500, whatever the filter or limit.
    EXPECT_EQ(result["total"], 500);
    EXPECT_EQ(result["count"], tc.count);
    ASSERT_EQ(result["logs"].size(), tc.count);
    // An empty result has no first or last entry to compare.
    if (tc.count == 0) continue;
    EXPECT_EQ(result["logs"].front()["id"], tc.first_id);
    EXPECT_EQ(result["logs"].back()["id"], tc.last_id);
  }
}

// Both entries of id 300 carry that id, and the completion was pushed later, so newest-first puts
// it first.
TEST_F(FullRing, LogsGetShowsACompletionBeforeItsOpening) {
  const json result = call(state_, "logs.get", {{"operation", "embed"}, {"limit", 2}});
  ASSERT_EQ(result["count"], 2);
  const json& completed = result["logs"][0];
  const json& started = result["logs"][1];
  EXPECT_EQ(completed["id"], 300);
  EXPECT_EQ(started["id"], 300);
  EXPECT_EQ(completed["status"], "completed");
  EXPECT_EQ(completed["metadata"], (json{{"i", 300}}));
  EXPECT_EQ(started["status"], "started");
  EXPECT_EQ(started["metadata"], json::object());
  EXPECT_EQ(started["message"], "op 300");
  // Keys of the result and of each entry in ascending order, as a client reads them.
  const std::string text = call_text(state_, "logs.get", {{"limit", 1}});
  // The raw text pins the key order. An opening has duration_ms 0 and empty metadata. The
  // timestamp value varies, so the match ends at its key.
  EXPECT_NE(text.find(R"("result":{"count":1,"logs":[{"duration_ms":0,"id":600,"message":"rerank",)"
                      R"("metadata":{},"namespace":"ns","operation":"rerank","status":"started","timestamp":)"),
            std::string::npos)
      << text;
  // total comes after logs, as the last key of the result.
  EXPECT_NE(text.find(R"(}],"total":500}})"), std::string::npos) << text;
}

TEST_F(FullRing, LogsStreamGivesEveryEntryAboveTheIdOldestFirst) {
  struct Case {
    const char* name;
    json params;
    std::size_t count;
    std::uint64_t first_id;
    std::uint64_t last_id;
  };
  // since_id 299 selects both entries of 300, then 250 from ids 301-500 and 100 reruns of 501-600:
  // 2 + 250 + 100 = 352.
  const Case cases[] = {
      {"no params: the whole ring", nullptr, 500, 226, 600},
      {"since_id -1 counts as missing", {{"since_id", -1}}, 500, 226, 600},
      {"since_id 2.5 counts as missing", {{"since_id", 2.5}}, 500, 226, 600},
      // The completion of 299 carries 299 too, so it is not returned.
      {"since an opening", {{"since_id", 299}}, 352, 300, 600},
      {"since the last id", {{"since_id", 600}}, 0, 0, 0},
      {"past the last id", {{"since_id", 18446744073709551615ull}}, 0, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json result = call(state_, "logs.stream", tc.params);
    // A size of exactly 2 shows the stream result has no total member.
    ASSERT_EQ(result.size(), 2u) << result;  // {"count", "logs"}, no "total"
    EXPECT_EQ(result["count"], tc.count);
    ASSERT_EQ(result["logs"].size(), tc.count);
    if (tc.count == 0) continue;
    EXPECT_EQ(result["logs"].front()["id"], tc.first_id);
    EXPECT_EQ(result["logs"].back()["id"], tc.last_id);
  }
  // Oldest-first order puts the opening of 300 ahead of its completion, the reverse of logs.get.
  const json since_opening = call(state_, "logs.stream", {{"since_id", 299}});
  EXPECT_EQ(since_opening["logs"][0]["status"], "started");
  EXPECT_EQ(since_opening["logs"][1]["status"], "completed");
}

TEST_F(FullRing, LogsClearEmptiesTheRingAndIdsGoOn) {
  const char* kCleared = R"({"jsonrpc":"2.0","id":1,"result":{"message":"All logs cleared","success":true}})";
  // The params are not read, so even a plain string gets the same reply.
  EXPECT_EQ(call_text(state_, "logs.clear", "any params"), kCleared);
  EXPECT_EQ(call_text(state_, "logs.get"), R"({"jsonrpc":"2.0","id":1,"result":{"count":0,"logs":[],"total":0}})");
  EXPECT_EQ(call_text(state_, "logs.stream"), R"({"jsonrpc":"2.0","id":1,"result":{"count":0,"logs":[]}})");
  EXPECT_EQ(call_text(state_, "logs.clear"), kCleared);  // on an empty ring
  // A closing of an opening that was cleared writes nothing.
  state_->logger()->log_operation_complete(600, "ns", "late", 0, json::object());
  EXPECT_EQ(call(state_, "logs.get")["total"], 0);
  // Clearing empties the entries but not the id counter, so the next opening gets 601.
  EXPECT_EQ(state_->logger()->log_operation_start(OperationType::Search, "ns", "next"), 601u);
  const json after = call(state_, "logs.get");
  EXPECT_EQ(after["total"], 1);
  EXPECT_EQ(after["logs"][0]["id"], 601);
}

}  // namespace
}  // namespace kavo::testing
