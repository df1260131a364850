// Acknowledged key-value and raw-vector writes survive SIGKILL at random moments: four
// connections write while the real server is killed, twenty times over.
#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "restart_fixture.h"

namespace kavo::testing {
namespace {

using nlohmann::json;

// Adds no members of its own; start, stop, rpc and server_ all come from RestartFixture.
class AdminDurability : public RestartFixture {};

TEST_F(AdminDurability, AcknowledgedWritesSurviveKills) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 20;
  constexpr int kKeysPerWriter = 3;
  // A fixed seed makes the sequence of kill delays the same on every run.
  std::mt19937 random(12345);
  std::vector<float> vector(384, 0.0f);
  vector[0] = 1.0f;

  // Per key: the last acknowledged sequence number and the last one sent (values are sequences).
  std::map<std::string, std::pair<long, long>> keys;
  std::uint64_t acknowledged_vectors = 0;
  long sequence_base = 1;  // 0 stays "never acknowledged"

  ASSERT_TRUE(start()) << server_stderr();
  for (int round = 0; round < kRounds; ++round) {
    std::mutex lock;
    std::vector<std::string> round_ids;
    std::atomic<bool> stop_writing = false;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (long n = 0; !stop_writing; ++n) {
          const long seq = sequence_base + n;
          const std::string key = fmt::format("w{}-k{}", w, n % kKeysPerWriter);
          const std::string id = fmt::format("r{}-w{}-{}", round, w, n);
          try {
            {
              std::lock_guard guard(lock);
              // The sequence is recorded as sent before the request goes out, so a write the
              // killed server stored without acknowledging still falls within the allowed range.
              keys[key].second = seq;
            }
            json set = rpc("kvs.set", json{{"namespace", "default"}, {"key", key}, {"value", std::to_string(seq)}});
            if (!set.contains("result")) return;
            {
              std::lock_guard guard(lock);
              // This is raised only after an acknowledgement, so the value read back may never be
              // older than it.
              keys[key].first = seq;
            }
            // Each loop adds one fresh id, and an id is kept for checking only once its add is
            // acknowledged.
            json added = rpc("vectors.add", json::array({json::array({json::array({id, vector})})}));
            if (!added.contains("result")) return;
            std::lock_guard guard(lock);
            round_ids.push_back(id);
          } catch (const std::exception&) {
            return;  // the server is gone
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 250)(random)));
    // The kill comes before the flag, so writers keep sending until the server dies and then leave
    // through a failed reply or the exception.
    server_->signal(SIGKILL);
    stop_writing = true;
    for (auto& t : writers) t.join();
    ASSERT_TRUE(server_->wait_exit(std::chrono::seconds(20))) << "round " << round;
    // Each round's sequences start a million higher, so a value left from an earlier round is
    // below any new acknowledgement of the same key.
    sequence_base += 1'000'000;
    acknowledged_vectors += round_ids.size();

    ASSERT_TRUE(start()) << "round " << round << ": " << server_stderr();
    for (const auto& [key, seqs] : keys) {
      const json got = rpc("kvs.get", json{{"namespace", "default"}, {"key", key}});
      ASSERT_TRUE(got.contains("result")) << got;
      // A key whose writes all went unacknowledged may be missing. An acknowledged key must have a
      // value; a missing one reads as -1 and fails the lower bound.
      if (seqs.first == 0 && !got["result"]["success"].get<bool>()) continue;  // never acknowledged
      const long value = std::stol(got["result"].value("value", std::string("-1")));
      EXPECT_GE(value, seqs.first) << "round " << round << " key " << key;
      EXPECT_LE(value, seqs.second) << "round " << round << " key " << key;
    }
    for (const auto& id : round_ids) {
      const json got = rpc("vectors.get", json::array({id}));
      EXPECT_FALSE(got["result"]["vector"].is_null()) << "round " << round << " id " << id;
    }
    const json count = rpc("index.count", json::array());
    // The count must be at least the acknowledged total, because adds that were sent but not
    // acknowledged may also have been stored.
    EXPECT_GE(count["result"]["count"].get<std::uint64_t>(), acknowledged_vectors) << "round " << round;
  }
  EXPECT_GT(acknowledged_vectors, 0u);
  // After the last round, the server must still shut down on SIGTERM with exit code 0.
  EXPECT_EQ(stop(SIGTERM).value_or(-1), 0);
}

}  // namespace
}  // namespace kavo::testing
