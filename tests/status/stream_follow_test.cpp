// A client that follows the operation log by polling logs.stream over the socket with the
// largest id it has seen, while other threads log operations, misses no opening and sees
// none twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_test_client.h"
#include "in_process_server.h"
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

json rpc_result(TestConnection& connection, const std::string& method, const json& params) {
  const json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  auto response = connection.roundtrip(post("/rpc", request.dump()));
  return json::parse(response.body()).at("result");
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

TEST(StreamFollow, EveryOpeningIsSeenExactlyOnce) {
  auto state = test_state();
  InProcessServer server(server::build_routes(state));
  TestConnection connection(server.path());
  auto& logger = *state->logger();

  std::uint64_t largest_seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    rpc_result(connection, "logs.clear", json::object());

    std::atomic<int> running{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const std::string ns = "w" + std::to_string(w);
        for (int i = 0; i < kOperationsPerWriter; ++i) {
          const auto id = logger.log_operation_start(OperationType::Search, ns, "q");
          if (i % 6 == 0) logger.log_operation_complete(id, ns, "done", 0, json{{"i", i}});
          if (i % 6 == 3) logger.log_operation_error(id, ns, "failed", 0);
          std::this_thread::yield();
        }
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
    for (auto& t : writers) t.join();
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
    EXPECT_EQ(openings, static_cast<std::size_t>(kWriters * kOperationsPerWriter));
  }
}

}  // namespace
}  // namespace kavo::testing
