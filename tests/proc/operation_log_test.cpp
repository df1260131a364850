/*
 * Tests the operation log. It covers the numeric codes and text names of operation kinds and
 * statuses, the JSON form of a LogEntry, and millisecond timestamps. It also covers
 * OperationLogger, which hands out increasing ids from log_operation_start and appends opening and
 * closing entries to a bounded ring held behind a shared lock. A closing call takes its operation
 * kind from the newest ring entry with that id and adds nothing when the id is absent. The
 * forwarding tests run the logger's executor and read the logs.insert calls that a StandinProc
 * server received for each recorded entry.
 */
#include "logging/operation_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <kjson/writer.h>

#include "async_test.h"
#include "proc_client.h"
#include "standin_proc.h"

namespace kavo::logging {
namespace {

using kavo::testing::run_on;
using kavo_test::TempDir;
using nlohmann::json;
using standin::StandinProc;

// Copies the ring under a shared lock so tests compare a stable vector; entries() exposes the lock
// and the container together.
std::vector<LogEntry> snapshot(const OperationLogger& logger) {
  std::shared_lock lock(logger.entries()->lock);
  return {logger.entries()->entries.begin(), logger.entries()->entries.end()};
}

class OperationLog : public ::testing::Test {
 protected:
  asio::io_context io;
  // The logger is given io's executor for forwarding, but the fixture tests never run io, so only
  // the ring is observed.
  OperationLogger logger{std::make_shared<const ProcClient>(ProcClient::standalone()), io.get_executor()};
};

TEST(OperationKinds, NamesCategoriesAndSources) {
  struct Case {
    OperationType type;
    std::uint8_t code;
    const char* name;
    const char* category;
    const char* source;  // for the namespace "ns"
  };
  // Each row pins the enum's numeric code, its JSON name, its category and the source built for
  // namespace ns. The namespace kinds use a fixed source with no namespace in it, and LoadCorpus
  // adds a load segment before the namespace.
  const Case cases[] = {
      {OperationType::Embed, 0, "embed", "embed", "kavo_embedder.embed.ns"},
      {OperationType::Search, 1, "search", "search", "kavo_embedder.search.ns"},
      {OperationType::Rerank, 2, "rerank", "rerank", "kavo_embedder.rerank.ns"},
      {OperationType::LoadCorpus, 3, "load_corpus", "corpus", "kavo_embedder.corpus.load.ns"},
      {OperationType::AddDocs, 4, "add_docs", "index", "kavo_embedder.index.ns"},
      {OperationType::DeleteDocs, 5, "delete_docs", "index", "kavo_embedder.index.ns"},
      {OperationType::ClearNamespace, 6, "clear_namespace", "index", "kavo_embedder.index.ns"},
      {OperationType::CreateNamespace, 7, "create_namespace", "namespace", "kavo_embedder.namespace.create"},
      {OperationType::DeleteNamespace, 8, "delete_namespace", "namespace", "kavo_embedder.namespace.delete"},
      {OperationType::DeleteAllNamespaces, 9, "delete_all_namespaces", "namespace",
       "kavo_embedder.namespace.delete_all"},
      {OperationType::KvsGet, 10, "kvs_get", "kvs", "kavo_embedder.kvs.ns"},
      {OperationType::KvsSet, 11, "kvs_set", "kvs", "kavo_embedder.kvs.ns"},
      {OperationType::KvsDelete, 12, "kvs_delete", "kvs", "kavo_embedder.kvs.ns"},
      {OperationType::VectorsAdd, 13, "vectors_add", "vectors", "kavo_embedder.vectors.ns"},
      {OperationType::VectorsGet, 14, "vectors_get", "vectors", "kavo_embedder.vectors.ns"},
      {OperationType::VectorsSearch, 15, "vectors_search", "vectors", "kavo_embedder.vectors.ns"},
      {OperationType::VectorsDelete, 16, "vectors_delete", "vectors", "kavo_embedder.vectors.ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.type), c.code);
    EXPECT_EQ(json_name(c.type), c.name);
    EXPECT_EQ(category(c.type), c.category);
    EXPECT_EQ(proc_source(c.type, "ns"), c.source);
  }
  // Namespace kinds ignore the namespace argument entirely.
  EXPECT_EQ(proc_source(OperationType::CreateNamespace, "anything"), "kavo_embedder.namespace.create");
  EXPECT_EQ(proc_source(OperationType::LoadCorpus, "default"), "kavo_embedder.corpus.load.default");
  // An empty namespace is appended as it is, which leaves a trailing dot.
  EXPECT_EQ(proc_source(OperationType::Search, ""), "kavo_embedder.search.");

  const std::pair<LogStatus, const char*> statuses[] = {{LogStatus::Started, "started"},
                                                        {LogStatus::InProgress, "in_progress"},
                                                        {LogStatus::Completed, "completed"},
                                                        {LogStatus::Failed, "failed"}};
  for (const auto& [status, name] : statuses) EXPECT_EQ(json_name(status), name);
}

TEST(LogEntryJson, ExactlyEightKeysAscendingWithNamesNotCodes) {
  const LogEntry entry{.id = 7,
                       .timestamp = 1700000000123,
                       .operation = OperationType::ClearNamespace,
                       .status = LogStatus::InProgress,
                       .namespace_ = "docs",
                       .message = "m \"q\"",
                       .duration_ms = 12,
                       .metadata = json{{"z", 1}, {"a", {1.5, nullptr}}}};
  // Keys come out in ascending order, including inside metadata (a before z); enums appear as
  // names, and the message keeps its quotes escaped.
  EXPECT_EQ(kjson::to_string(to_json(entry)),
            R"({"duration_ms":12,"id":7,"message":"m \"q\"","metadata":{"a":[1.5,null],"z":1},"namespace":"docs",)"
            R"("operation":"clear_namespace","status":"in_progress","timestamp":1700000000123})");
  // A default LogEntry serialises zeros, empty strings, an empty metadata object and the first
  // value of each enum.
  EXPECT_EQ(kjson::to_string(to_json(LogEntry{})),
            R"({"duration_ms":0,"id":0,"message":"","metadata":{},"namespace":"","operation":"embed",)"
            R"("status":"started","timestamp":0})");
}

TEST(Timestamp, MillisecondsSinceEpochTruncatedAndZeroBefore) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(timestamp_ms(epoch), 0u);
  // 1700000000 s plus 123999 µs is 1700000000123.999 ms, and the result is truncated to
  // 1700000000123.
  EXPECT_EQ(timestamp_ms(epoch + seconds(1700000000) + microseconds(123999)), 1700000000123u);
  // Times before the epoch come out as 0, even one microsecond before.
  EXPECT_EQ(timestamp_ms(epoch - seconds(1)), 0u);
  EXPECT_EQ(timestamp_ms(epoch - microseconds(1)), 0u);
  const auto now = timestamp_ms(system_clock::now());
  EXPECT_GT(now, 1600000000000u);
}

TEST_F(OperationLog, OpeningAndClosingAddEntriesWithTheSameId) {
  // A fresh logger holds up to 500 entries and starts ids at 1.
  EXPECT_EQ(logger.max_entries(), 500u);
  EXPECT_EQ(logger.next_id(), 1u);
  // Taken before the first start, so the first entry's timestamp must not be earlier than this.
  const auto before = timestamp_ms(std::chrono::system_clock::now());
  const auto a = logger.log_operation_start(OperationType::Search, "docs", "query");
  const auto b = logger.log_operation_start(OperationType::AddDocs, "docs", "3 docs");
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  // Closes id a under namespace other; the closing entry takes its kind from the ring, not from
  // this call.
  logger.log_operation_complete(a, "other", "found 2", 15, json{{"hits", 2}});
  logger.log_operation_error(b, "docs", "disk full", 4);

  const auto entries = snapshot(logger);
  // Two openings and two closings, in the order of the calls.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_GE(entries[0].timestamp, before);
  EXPECT_LE(entries[0].timestamp, entries[3].timestamp);
  // Zeroes the clock value so that whole entries can be compared with ==.
  auto without_time = [](LogEntry e) {
    e.timestamp = 0;
    return e;
  };
  EXPECT_EQ(without_time(entries[0]),
            (LogEntry{1, 0, OperationType::Search, LogStatus::Started, "docs", "query", 0, json::object()}));
  EXPECT_EQ(without_time(entries[1]),
            (LogEntry{2, 0, OperationType::AddDocs, LogStatus::Started, "docs", "3 docs", 0, json::object()}));
  // The closing carries the closing call's namespace and message; the opening stays as it was.
  EXPECT_EQ(without_time(entries[2]),
            (LogEntry{1, 0, OperationType::Search, LogStatus::Completed, "other", "found 2", 15, json{{"hits", 2}}}));
  // log_operation_error takes no metadata, so the failed entry carries an empty object.
  EXPECT_EQ(without_time(entries[3]),
            (LogEntry{2, 0, OperationType::AddDocs, LogStatus::Failed, "docs", "disk full", 4, json::object()}));
}

TEST_F(OperationLog, ClosingAnIdNotInTheRingDoesNothing) {
  const auto id = logger.log_operation_start(OperationType::Embed, "n", "m");
  // Id 0 is never issued and ids above the counter were never started, so none of these three
  // closings adds an entry.
  logger.log_operation_complete(0, "n", "m", 1, json{{"x", 1}});
  logger.log_operation_complete(id + 10, "n", "m", 1, json::object());
  logger.log_operation_error(id + 11, "n", "e", 1);
  EXPECT_EQ(snapshot(logger).size(), 1u);

  // Cleared: the id is gone and nothing comes back, while ids go on.
  {
    // Clearing through entries() under the unique lock empties the ring without touching the id
    // counter.
    std::unique_lock lock(logger.entries()->lock);
    logger.entries()->entries.clear();
  }
  // The id was once valid, but its entry is gone, so this closing adds nothing.
  logger.log_operation_complete(id, "n", "m", 1, json::object());
  EXPECT_TRUE(snapshot(logger).empty());
  // Ids continue from the counter, so the next start gets id + 1.
  EXPECT_EQ(logger.log_operation_start(OperationType::Embed, "n", "m"), id + 1);
}

TEST_F(OperationLog, ClosingTwiceAddsTwoClosingEntriesOfTheSameOperation) {
  const auto id = logger.log_operation_start(OperationType::KvsSet, "n", "k");
  logger.log_operation_complete(id, "n", "first", 1, json::object());
  // The second closing finds the newest entry of the id, which is the first closing; it has the
  // same kind, so another closing is appended.
  logger.log_operation_error(id, "n", "second", 2);
  const auto entries = snapshot(logger);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].operation, OperationType::KvsSet);
  // The error closing is the newest entry, hence Failed; its kind still traces back to the
  // opening.
  EXPECT_EQ(entries[2].status, LogStatus::Failed);
}

TEST_F(OperationLog, ClosingLooksUpTheNewestEntryOfTheId) {
  // Two entries of one id with different kinds can only be planted by hand; the newest decides.
  {
    std::unique_lock lock(logger.entries()->lock);
    // These entries are planted with other fields left at their defaults, and the pushes issue no
    // ids.
    logger.entries()->entries.push_back(LogEntry{.id = 9, .operation = OperationType::Embed});
    logger.entries()->entries.push_back(LogEntry{.id = 3, .operation = OperationType::Search});
    logger.entries()->entries.push_back(LogEntry{.id = 9, .operation = OperationType::Rerank});
  }
  // The lookup for id 9 takes the newest match, so the Rerank entry, not the Embed one, gives the
  // closing its kind.
  logger.log_operation_complete(9, "n", "m", 0, json::object());
  const auto entries = snapshot(logger);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.back().operation, OperationType::Rerank);
}

TEST_F(OperationLog, RingKeepsTheLast500PushesAndEvictsTheOldest) {
  // 500 openings with ids 1 to 500 fill the ring exactly.
  for (int i = 0; i < 500; ++i) logger.log_operation_start(OperationType::Embed, "n", std::to_string(i));
  EXPECT_EQ(snapshot(logger).size(), 500u);
  // The 501st push evicts id 1.
  logger.log_operation_complete(2, "n", "closing", 3, json::object());
  auto entries = snapshot(logger);
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().id, 2u);
  EXPECT_EQ(entries.back().id, 2u);
  EXPECT_EQ(entries.back().status, LogStatus::Completed);

  // The evicted id can no longer be closed; a later id still can.
  logger.log_operation_complete(1, "n", "late", 3, json::object());
  // Id 1 is no longer in the ring, so the late closing added nothing and the newest entry is still
  // the closing of 2.
  EXPECT_EQ(snapshot(logger).back().message, "closing");
  // 600 more openings get ids 501 to 1100; the ring keeps only the last 500 pushes, which are ids
  // 601 to 1100.
  for (int i = 0; i < 600; ++i) logger.log_operation_start(OperationType::Embed, "n", "more");
  entries = snapshot(logger);
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().id, 601u);
  EXPECT_EQ(entries.back().id, 1100u);
}

TEST_F(OperationLog, ConcurrentUseKeepsIdsUniqueAndTheRingBounded) {
  constexpr int kThreads = 4;
  constexpr int kOps = 300;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        const auto id = logger.log_operation_start(OperationType::VectorsAdd, "n", "m");
        ids[t].push_back(id);
        // Even iterations close their id at once, so the ring mixes openings and closings from
        // every thread.
        if (i % 2 == 0) logger.log_operation_complete(id, "n", "done", 1, json{{"i", i}});
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& v : ids) {
    // Within one thread ids rise, because each start takes the counter value after the previous
    // one.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  // 4 × 300 = 1200 distinct ids, running from 1 to 1200, so no id was issued twice or skipped.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kOps));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kOps));
  // 1200 openings plus 600 closings far exceed 500, so the ring is full.
  EXPECT_EQ(snapshot(logger).size(), 500u);
  EXPECT_EQ(logger.next_id(), static_cast<std::uint64_t>(kThreads * kOps + 1));
  // Openings stand in the ring in id order, whichever thread pushed them.
  std::uint64_t last_opening = 0;
  // This can only hold if taking an id and pushing its opening happen as one step with respect to
  // other starts.
  for (const auto& entry : snapshot(logger)) {
    if (entry.status != LogStatus::Started) continue;
    EXPECT_GT(entry.id, last_opening);
    last_opening = entry.id;
  }
}

TEST(OperationLogForwarding, EveryRecordedEntryReachesTheManagerWithSourceContentAndTags) {
  TempDir dir;
  StandinProc proc(dir.path("rpc.sock"));
  asio::io_context io;
  // run_on drives io until connect_at finishes; the resulting client is then shared with the
  // logger.
  auto client = std::make_shared<const ProcClient>(run_on(io, ProcClient::connect_at(proc.socket_path())));
  ASSERT_TRUE(client->is_linked());
  OperationLogger logger(client, io.get_executor());

  const auto search = logger.log_operation_start(OperationType::Search, "docs", "what is x");
  logger.log_operation_complete(search, "docs", "3 hits", 5, json::object());
  const auto create = logger.log_operation_start(OperationType::CreateNamespace, "fresh", "quality 2");
  logger.log_operation_error(create, "fresh", "exists", 1);
  const auto load = logger.log_operation_start(OperationType::LoadCorpus, "default", "1000 pairs");
  // Id 999 is not in the ring, so nothing is recorded and nothing is forwarded.
  logger.log_operation_complete(999, "docs", "unknown id: not forwarded", 0, json::object());
  io.restart();
  // The log calls only queue their forwards on io; running io sends them.
  io.run();  // the forwarding tasks

  std::vector<std::string> forwarded;
  for (const auto& params : proc.inserted_logs()) forwarded.push_back(kjson::to_string(params));
  // Content is the status in brackets followed by the message, and an error closing shows as
  // [error]. Tags are kavo_embedder followed by the kind's category. Forwards arrive in the order
  // the entries were recorded.
  EXPECT_EQ(
      forwarded,
      (std::vector<std::string>{
          R"({"content":"[started] what is x","context_name":"core","src":"kavo_embedder.search.docs","tags":["kavo_embedder","search"]})",
          R"({"content":"[completed] 3 hits","context_name":"core","src":"kavo_embedder.search.docs","tags":["kavo_embedder","search"]})",
          R"({"content":"[started] quality 2","context_name":"core","src":"kavo_embedder.namespace.create","tags":["kavo_embedder","namespace"]})",
          R"({"content":"[error] exists","context_name":"core","src":"kavo_embedder.namespace.create","tags":["kavo_embedder","namespace"]})",
          R"({"content":"[started] 1000 pairs","context_name":"core","src":"kavo_embedder.corpus.load.default","tags":["kavo_embedder","corpus"]})",
      }));
  // load got id 3 because the unknown-id closing used up no id.
  EXPECT_EQ(load, 3u);
  // The wire order of logs.insert's params is fixed.
  EXPECT_EQ(proc.requests()[0].body,
            R"({"jsonrpc":"2.0","method":"logs.insert","params":{"src":"kavo_embedder.search.docs",)"
            R"("content":"[started] what is x","context_name":"core","tags":["kavo_embedder","search"]},"id":1})");
}

TEST(OperationLogForwarding, AFailingManagerNeverReachesTheCaller) {
  TempDir dir;
  StandinProc proc(dir.path("rpc.sock"));
  asio::io_context io;
  auto client = std::make_shared<const ProcClient>(run_on(io, ProcClient::connect_at(proc.socket_path())));
  OperationLogger logger(client, io.get_executor());
  // Every RPC now answers with a JSON-RPC error.
  proc.set_mode(StandinProc::RpcError{-32000, "no", std::nullopt});
  const auto id = logger.log_operation_start(OperationType::Embed, "n", "m");
  logger.log_operation_complete(id, "n", "m", 1, json::object());
  io.restart();
  io.run();
  // Both forwards were still sent and both entries stay in the ring; the manager's errors reach
  // neither the ring nor the logger's callers.
  EXPECT_EQ(proc.requests().size(), 2u);
  EXPECT_EQ(snapshot(logger).size(), 2u);
}

}  // namespace
}  // namespace kavo::logging
