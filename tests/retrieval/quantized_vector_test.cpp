#include "retrieval/quantized_vector.h"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kavo::retrieval {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Int8Case {
  const char* what;
  std::vector<float> input;
  float scale;
  std::vector<std::int8_t> data;
};

TEST(QuantizedVector, Int8QuantizationRules) {
  const Int8Case cases[] = {
      {"halves round away from zero", {1.0f, -0.5f, 0.25f}, 1.0f, {127, -64, 32}},
      {"scale is the largest magnitude", {0.1f, 0.2f, -0.3f}, 0.3f, {42, 85, -127}},
      {"zeros get the smallest scale", {0.0f, 0.0f}, kMinScale, {0, 0}},
      {"empty", {}, kMinScale, {}},
      {"NaN is skipped and stored as 0", {kNaN, 0.5f, -1.0f}, 1.0f, {0, 64, -127}},
      {"infinity makes every component 0", {1.0f, kInf, -3.0f}, kInf, {0, 0, 0}},
      {"negative infinity too", {-kInf, 2.0f}, kInf, {0, 0}},
      {"tiny values below the smallest scale", {1e-11f, -2e-11f}, kMinScale, {13, -25}},
      {"largest finite magnitude", {std::numeric_limits<float>::max(), 0.0f}, std::numeric_limits<float>::max(),
       {127, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto q = QuantizedVector::from_f32(c.input, false);
    ASSERT_FALSE(q.is_f16());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(q.int8()->scale), std::bit_cast<std::uint32_t>(c.scale));
    EXPECT_EQ(q.int8()->data, c.data);
    EXPECT_EQ(q.size(), c.input.size());
  }
}

TEST(QuantizedVector, Int8DequantizesWithTheFactorTakenOnce) {
  const auto q = QuantizedVector::from_f32(std::vector<float>{1.0f, -0.5f, 0.25f}, false);
  const float factor = 1.0f / 127.0f;
  EXPECT_EQ(q.to_f32(), (std::vector<float>{127 * factor, -64 * factor, 32 * factor}));
  EXPECT_NEAR(q.to_f32()[1], -0.503937f, 1e-6f);
  EXPECT_NEAR(q.to_f32()[2], 0.251969f, 1e-6f);

  const auto zeros = QuantizedVector::from_f32(std::vector<float>{0.0f, 0.0f}, false);
  EXPECT_EQ(zeros.to_f32(), (std::vector<float>{0.0f, 0.0f}));

  const auto infinite = QuantizedVector::from_f32(std::vector<float>{kInf, 1.0f}, false);
  for (float v : infinite.to_f32()) EXPECT_TRUE(std::isnan(v));
}

TEST(QuantizedVector, F16QuantizationAndWidening) {
  const auto q = QuantizedVector::from_f32(std::vector<float>{1.0f, -2.5f, 70000.0f, kNaN, 0.1f}, true);
  ASSERT_TRUE(q.is_f16());
  EXPECT_EQ(q.f16()->data, (std::vector<std::uint16_t>{0x3c00, 0xc100, 0x7c00, 0x7e00, 0x2e66}));
  const auto back = q.to_f32();
  EXPECT_EQ(back[0], 1.0f);
  EXPECT_EQ(back[1], -2.5f);
  EXPECT_EQ(back[2], kInf);
  EXPECT_TRUE(std::isnan(back[3]));
  EXPECT_EQ(back[4], 0.0999755859375f);
  EXPECT_EQ(QuantizedVector::from_f32(std::vector<float>{}, true).size(), 0u);
}

}  // namespace
}  // namespace kavo::retrieval
