// The embed reply: int8 values and scales by the index's own rule, fp16 components widened as
// given, non-finite numbers as null, and the level's labels whatever the vectors hold.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "api/embed.h"
#include "kjson/kjson.h"

namespace kavo::api {
namespace {

using nlohmann::json;

std::string element_text(std::uint8_t quality, std::vector<float> vector) {
  return kjson::to_string(embed_result(quality, {std::move(vector)})["embeddings"][0]);
}

TEST(EmbedResult, Int8ElementsFollowTheIndexQuantisation) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::pair<std::vector<float>, const char*> cases[] = {
      {{0.5f, -1.0f, 0.25f}, R"({"precision":"int8","scale":1.0,"values":[64,-127,32]})"},
      {{0.0f, 0.0f, 0.0f}, R"({"precision":"int8","scale":1.000000013351432e-10,"values":[0,0,0]})"},
      // 127 / 1.1 taken once, then times 0.55: 63.5 rounds away from zero (v * 127 / s gives 63).
      {{1.1f, 0.55f}, R"({"precision":"int8","scale":1.100000023841858,"values":[127,64]})"},
      {{}, R"({"precision":"int8","scale":1.000000013351432e-10,"values":[]})"},
      {{kNaN, 0.5f}, R"({"precision":"int8","scale":0.5,"values":[0,127]})"},
      {{kInf, 1.0f}, R"({"precision":"int8","scale":null,"values":[0,0]})"},  // inf x 0 is NaN: 0
  };
  for (const auto& [vector, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(element_text(1, vector), expected);
    EXPECT_EQ(element_text(3, vector), expected);
  }
}

TEST(EmbedResult, Fp16ElementsKeepTheComponentsAsGiven) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(element_text(2, {0.1f, -2.0f, kNaN, -std::numeric_limits<float>::infinity()}),
            R"({"precision":"fp16","values":[0.10000000149011612,-2.0,null,null]})");
  EXPECT_EQ(element_text(4, {}), R"({"precision":"fp16","values":[]})");
}

TEST(EmbedResult, LabelsComeFromTheLevel) {
  struct Case {
    std::uint8_t quality;
    const char* labels;  // the result without its embeddings
  };
  const Case cases[] = {
      {1, R"({"dimensions":384,"mode":"Fast","precision":"int8","quality":1})"},
      {2, R"({"dimensions":384,"mode":"Balanced","precision":"fp16","quality":2})"},
      {3, R"({"dimensions":768,"mode":"Quality","precision":"int8","quality":3})"},
      {4, R"({"dimensions":768,"mode":"Best","precision":"fp16","quality":4})"},
      {0, R"({"dimensions":768,"mode":"Best","precision":"fp16","quality":0})"},
      {5, R"({"dimensions":768,"mode":"Best","precision":"fp16","quality":5})"},
      {255, R"({"dimensions":768,"mode":"Best","precision":"fp16","quality":255})"},
  };
  for (const auto& tc : cases) {
    // A short vector: "dimensions" does not look at it.
    json result = embed_result(tc.quality, {{0.5f}, {}});
    ASSERT_EQ(result["embeddings"].size(), 2u);
    result.erase("embeddings");
    EXPECT_EQ(kjson::to_string(result), tc.labels);
  }
  EXPECT_EQ(kjson::to_string(embed_result(1, {})),
            R"({"dimensions":384,"embeddings":[],"mode":"Fast","precision":"int8","quality":1})");
}

}  // namespace
}  // namespace kavo::api
