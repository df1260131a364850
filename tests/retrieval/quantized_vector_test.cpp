/*
 * Checks how QuantizedVector::from_f32 turns floats into int8 components with one scale per
 * vector, or into f16 halves, and how to_f32 widens them back. A table of hand-worked cases pins
 * the scale's bits, the stored bytes and the length. A seeded random run compares the stored bytes
 * against a reference written here with std::round. Two further tests cover int8 dequantization
 * and the f16 path with its overflow and NaN.
 */
#include "retrieval/quantized_vector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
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
      {"largest finite magnitude",
       {std::numeric_limits<float>::max(), 0.0f},
       std::numeric_limits<float>::max(),
       {127, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto q = QuantizedVector::from_f32(c.input, false);
    ASSERT_FALSE(q.is_f16());
    // Compared as raw bits, so the scale must be exactly the expected float, sign included.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(q.int8()->scale), std::bit_cast<std::uint32_t>(c.scale));
    EXPECT_EQ(q.int8()->data, c.data);
    EXPECT_EQ(q.size(), c.input.size());
  }
}

// The rule written with the library's rounding, for comparison on many inputs.
std::vector<std::int8_t> reference_int8(const std::vector<float>& v, float scale) {
  // With an infinite scale the multiplier is 0, so finite components give 0. An infinite component
  // gives inf * 0 = NaN, which the next line also stores as 0.
  const float multiplier = 127.0f / scale;
  std::vector<std::int8_t> out;
  for (float x : v) {
    const float p = x * multiplier;
    out.push_back(std::isnan(p) ? 0 : static_cast<std::int8_t>(std::clamp(std::round(p), -127.0f, 127.0f)));
  }
  return out;
}

TEST(QuantizedVector, Int8RoundingMatchesTheLibraryRuleOnRandomInputs) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (int round = 0; round < 2000; ++round) {
    std::vector<float> v(37);
    for (float& x : v) x = uniform(rng);
    // Exact halves (the scale 127 makes the multiplier 1), and specials, in some vectors.
    if (round % 3 == 0) {
      // i runs from 0 to 36, so the components are -18.5 through 17.5. Setting v[0] = 127 replaces
      // -18.5 and makes 127 the largest magnitude. The NaN, infinity and 3e38 insertions below may
      // then overwrite some of them.
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) - 18.5f;
      v[0] = 127.0f;
    }
    if (round % 7 == 0) v[round % v.size()] = kNaN;
    if (round % 11 == 0) v[(round + 1) % v.size()] = round % 2 ? kInf : -kInf;
    if (round % 13 == 0) v[(round + 2) % v.size()] = 3e38f;
    const auto q = QuantizedVector::from_f32(v, false);
    // The round number is streamed so that a failure names the iteration of the seed-5 sequence
    // that produced it.
    ASSERT_EQ(q.int8()->data, reference_int8(v, q.int8()->scale)) << round;
  }
}

TEST(QuantizedVector, Int8DequantizesWithTheFactorTakenOnce) {
  const auto q = QuantizedVector::from_f32(std::vector<float>{1.0f, -0.5f, 0.25f}, false);
  const float factor = 1.0f / 127.0f;
  // The expected floats multiply each stored byte by one precomputed 1/127 and are compared
  // exactly, so to_f32 must reproduce these products bit for bit; for example, -64 * (1/127) ≈
  // -0.503937.
  EXPECT_EQ(q.to_f32(), (std::vector<float>{127 * factor, -64 * factor, 32 * factor}));
  EXPECT_NEAR(q.to_f32()[1], -0.503937f, 1e-6f);
  EXPECT_NEAR(q.to_f32()[2], 0.251969f, 1e-6f);

  const auto zeros = QuantizedVector::from_f32(std::vector<float>{0.0f, 0.0f}, false);
  EXPECT_EQ(zeros.to_f32(), (std::vector<float>{0.0f, 0.0f}));

  // The scale here is infinite and every stored byte is 0, so each component is 0 times an
  // infinite factor, which is NaN.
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
  // 70000 exceeds 65504, the largest finite half, so it is stored as infinity and widens back to
  // kInf.
  EXPECT_EQ(back[2], kInf);
  EXPECT_TRUE(std::isnan(back[3]));
  // 0.1 has no exact half; the nearest half widens to 0.0999755859375, and the comparison is
  // exact.
  EXPECT_EQ(back[4], 0.0999755859375f);
  EXPECT_EQ(QuantizedVector::from_f32(std::vector<float>{}, true).size(), 0u);
}

}  // namespace
}  // namespace kavo::retrieval
