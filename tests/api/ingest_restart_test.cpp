// What index.add leaves behind across restarts of the real server: metadata dropped by a
// re-add stays dropped after SIGTERM, and an acknowledged add survives SIGKILL.
#include <csignal>

#include "restart_fixture.h"

namespace kavo::testing {
namespace {

using nlohmann::json;

class IngestRestart : public RestartFixture {
 protected:
  std::vector<std::string> filtered(const std::string& query, const json& filters) {
    std::vector<std::string> ids;
    const json params = json::array({query, 10, "default", false, filters});
    const json found = result("search", params);
    for (const auto& hit : found["hits"]) ids.push_back(hit["id"].get<std::string>());
    return ids;
  }
};

TEST_F(IngestRestart, ADroppedMetadataStaysDroppedAndAnAcknowledgedAddSurvivesAKill) {
  ASSERT_TRUE(start()) << server_stderr();
  EXPECT_EQ(result("index.add",
                   json::parse(R"([[{"id":"k","text":"kept text","metadata":{"book":"x"}},["j","other text"]]])")),
            json::parse(R"({"added":2,"namespace":"default","quality":1,"total":2})"));
  EXPECT_EQ(filtered("kept", json::parse(R"({"book":"x"})")), std::vector<std::string>{"k"});
  // Re-added without metadata: the old "meta" row must not come back with the restart.
  EXPECT_EQ(result("index.add", json::parse(R"([[["k","kept text"]]])"))["total"], 2);
  EXPECT_TRUE(filtered("kept", json::parse(R"({"book":"x"})")).empty());

  ASSERT_EQ(stop(SIGTERM).value_or(-1), 0);
  for (const auto& [file, in_use] : in_use_marks()) EXPECT_FALSE(in_use) << file;  // closed cleanly
  ASSERT_TRUE(start()) << server_stderr();
  EXPECT_EQ(result("index.count", json::array()), json::parse(R"({"count":2,"namespace":"default","quality":1})"));
  EXPECT_TRUE(filtered("kept", json::parse(R"({"book":"x"})")).empty());
  EXPECT_EQ(result("index.get", json{"k"})["text"], "kept text");

  EXPECT_EQ(
      result("index.add", json::parse(R"([[{"id":"late","text":"late text","metadata":{"book":"y"}}]])"))["total"], 3);
  ASSERT_TRUE(restart(SIGKILL)) << server_stderr();
  EXPECT_EQ(result("index.get", json{"late"})["text"], "late text");
  EXPECT_EQ(filtered("late", json::parse(R"({"book":"y"})")), std::vector<std::string>{"late"});
  EXPECT_EQ(result("index.count", json::array())["count"], 3);
  EXPECT_EQ(stop(SIGTERM).value_or(-1), 0);
}

}  // namespace
}  // namespace kavo::testing
