// A client that follows the operation log by polling logs.stream over the socket with the
// largest id it has seen, while others log operations, misses no opening and sees none twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include "embedderd_client.h"
#include "http_test_client.h"
#include "in_process_server.h"
#include "json_rpc.h"
#include "launcher.h"
#include "logging/operation_log.h"
#include "server/routes.h"
#include "test_state.h"

namespace kavo::testing {
namespace {

using logging::OperationType;
using nlohmann::json;

constexpr int kWriters = 8;
constexpr int kOperationsPerWriter = 40;  // with a third closed: under 500 entries a round
constexpr int kRounds = 6;

struct Reply {
  std::uint64_t since;
  json logs;
};

// The reply's result; with expect_result false, an error reply is fine too.
json rpc_result(TestConnection& connection, const std::string& method, const json& params, bool expect_result = true) {
  const json reply = rpc_reply(connection, method, params);
  if (!expect_result) return reply;
  return reply.at("result");
}

// Every reply must be the entries above its since_id of some prefix of the final ring,
// in ring order, with the prefixes never shrinking from one reply to the next.
void expect_prefix_replies(const json& final_ring, const std::vector<Reply>& replies) {
  std::size_t grown = 0;  // the prefix every later reply must reach
  for (const auto& reply : replies) {
    std::vector<std::size_t> above;  // positions in the final ring with id > since
    for (std::size_t i = 0; i < final_ring.size(); ++i) {
      if (final_ring[i]["id"].get<std::uint64_t>() > reply.since) above.push_back(i);
    }
    const std::size_t n = reply.logs.size();
    ASSERT_LE(n, above.size()) << "since " << reply.since;
    for (std::size_t k = 0; k < n; ++k) {
      ASSERT_EQ(reply.logs[k], final_ring[above[k]]) << "since " << reply.since << ", entry " << k;
    }
    const std::size_t lo = n == 0 ? 0 : above[n - 1] + 1;
    const std::size_t hi = n < above.size() ? above[n] : final_ring.size();
    ASSERT_GE(hi, grown) << "a reply saw a shorter ring than an earlier one; since " << reply.since;
    grown = std::max(grown, lo);
  }
}

// Rounds of: logs.clear, then `writers` writers each running `operation(writer, i)` for
// i < operations_per_writer while the poller follows logs.stream over the socket; each
// round's replies are checked against its final ring. `openings_per_round`: how many
// openings the round's final ring must hold.
template <class Operation>
void follow_rounds(const std::string& socket_path, int rounds, int writers, int operations_per_writer,
                   std::size_t openings_per_round, Operation operation) {
  TestConnection connection(socket_path);
  std::uint64_t largest_seen = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    rpc_result(connection, "logs.clear", json::object());

    std::atomic<int> running{writers};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < operations_per_writer; ++i) operation(w, i);
        running.fetch_sub(1);
      });
    }

    std::vector<Reply> replies;
    auto poll = [&] {
      const json result = rpc_result(connection, "logs.stream", {{"since_id", largest_seen}});
      replies.push_back({largest_seen, result["logs"]});
      for (const auto& entry : result["logs"]) largest_seen = std::max(largest_seen, entry["id"].get<std::uint64_t>());
    };
    while (running.load() > 0) poll();
    for (auto& t : threads) t.join();
    poll();  // everything is in the ring now

    const json final_ring = rpc_result(connection, "logs.stream", json::object())["logs"];
    ASSERT_LT(final_ring.size(), logging::OperationLogger::kMaxEntries);  // nothing evicted
    expect_prefix_replies(final_ring, replies);

    std::map<std::pair<std::uint64_t, std::string>, int> seen;
    for (const auto& reply : replies) {
      for (const auto& entry : reply.logs) ++seen[{entry["id"].get<std::uint64_t>(), entry["status"]}];
    }
    for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << "id " << key.first << " " << key.second;
    std::size_t openings = 0;
    for (const auto& entry : final_ring) {
      if (entry["status"] != "started") continue;
      ++openings;
      EXPECT_EQ(seen.count({entry["id"].get<std::uint64_t>(), "started"}), 1u) << "opening " << entry["id"];
    }
    EXPECT_EQ(openings, openings_per_round);
  }
}

// Threads writing straight through the logger: the tightest interleaving of openings.
TEST(StreamFollow, EveryOpeningIsSeenExactlyOnceWithThreadsLogging) {
  auto state = test_state();
  InProcessServer server(server::build_routes(state));
  auto& logger = *state->logger();
  follow_rounds(server.path(), kRounds, kWriters, kOperationsPerWriter, kWriters * kOperationsPerWriter,
                [&](int w, int i) {
                  const std::string ns = "w" + std::to_string(w);
                  const auto id = logger.log_operation_start(OperationType::Search, ns, "q");
                  if (i % 6 == 0) logger.log_operation_complete(id, ns, "done", 0, json{{"i", i}});
                  if (i % 6 == 3) logger.log_operation_error(id, ns, "failed", 0);
                  std::this_thread::yield();
                });
}

// Eight client connections running logged methods: searches that complete, searches of a
// missing namespace (left "started"), and index.add.
TEST(StreamFollow, EveryOpeningIsSeenExactlyOnceWithClientsCallingLoggedMethods) {
  standin::DaemonProcess daemon;
  boost::asio::io_context unused;
  auto client = EmbedderdClient::create(daemon.url());
  ASSERT_TRUE(client.has_value());
  auto state = make_test_state(ProcClient::standalone(), unused.get_executor(),
                               std::make_shared<const EmbedderdClient>(std::move(*client)));
  InProcessServer server(server::build_routes(state), 2);
  std::vector<std::unique_ptr<TestConnection>> clients;
  for (int w = 0; w < kWriters; ++w) clients.push_back(std::make_unique<TestConnection>(server.path()));
  constexpr int kCalls = 20;  // at most two entries each: 320 a round
  follow_rounds(server.path(), 3, kWriters, kCalls, kWriters * kCalls, [&](int w, int i) {
    const std::string tag = std::to_string(w) + "-" + std::to_string(i);
    json params;
    std::string method = "search";
    switch (i % 3) {
      case 0: params = json::array({"query " + tag, 3, "default", false}); break;
      case 1: params = json::array({"query " + tag, 3, "missing", false}); break;
      default:
        method = "index.add";
        params = json::array({json::array({{{"id", "doc " + tag}, {"text", "text " + tag}}}), "default"});
    }
    const json reply = rpc_result(*clients[w], method, params, /*expect_result=*/false);
    EXPECT_EQ(reply.contains("result"), i % 3 != 1) << reply;
  });
}

}  // namespace
}  // namespace kavo::testing
