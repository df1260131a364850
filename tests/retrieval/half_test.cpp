/*
 * Checks the conversions between binary32 floats and binary16 halves. Narrowing rounds to nearest
 * even, overflows to infinity, and keeps NaNs quiet with their top payload bits; widening is exact
 * and quiets NaNs. The soft and the dispatching functions are held to one table of cases. The soft
 * pair must round-trip every non-NaN half, and the F16C functions must match the soft ones bit for
 * bit on every half and on a wide sweep of floats. The bulk functions must match one value at a
 * time.
 */
#include "retrieval/half.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace kavo::retrieval {
namespace {

// Bit-pattern views, so that cases can name exact encodings and compare signed zeros and NaNs.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

struct NarrowCase {
  std::uint32_t input;  // binary32 bits
  std::uint16_t half;
  const char* what;
};

// Each row is a float's bits and the half it must narrow to; the F16C test replays these rows too.
const NarrowCase kNarrowCases[] = {
    {bits(0.0f), 0x0000, "zero"},
    {bits(-0.0f), 0x8000, "negative zero"},
    {bits(1.0f), 0x3c00, "one"},
    {bits(-2.5f), 0xc100, "-2.5"},
    {bits(65504.0f), 0x7bff, "largest half"},
    {bits(65519.996f), 0x7bff, "just below the overflow tie"},
    {bits(65520.0f), 0x7c00, "overflow tie rounds to infinity"},
    {bits(70000.0f), 0x7c00, "beyond the range"},
    {bits(-70000.0f), 0xfc00, "beyond the range, negative"},
    {bits(std::numeric_limits<float>::infinity()), 0x7c00, "infinity"},
    {bits(0x1p-14f), 0x0400, "smallest normal"},
    {bits(0x1p-24f), 0x0001, "smallest subnormal"},
    {bits(0x1p-25f), 0x0000, "half the smallest subnormal ties to even zero"},
    {bits(0x1.8p-24f), 0x0002, "one and a half units ties to even two"},
    {bits(0x1.000002p-25f), 0x0001, "just above half a unit"},
    {bits(0x1.ff8p-15f), 0x03ff, "largest subnormal"},
    {bits(0x1.ffcp-15f), 0x0400, "tie above the largest subnormal ties to even, into the normals"},
    {bits(1.0f + 0x1p-11f), 0x3c00, "tie below ties to even"},
    {bits(1.0f + 0x1.8p-10f), 0x3c02, "tie above ties to even"},
    {bits(std::numeric_limits<float>::denorm_min()), 0x0000, "binary32 subnormal"},
    {0x7fc00000u, 0x7e00, "quiet NaN"},
    {0xffc00000u, 0xfe00, "negative quiet NaN"},
    {0x7f800001u, 0x7e00, "signalling NaN, payload below the kept bits"},
    {0x7fa02000u, 0x7f01, "signalling NaN keeps its top payload bits, gets the quiet bit"},
};

TEST(Half, NarrowingFollowsTheRoundingRule) {
  for (const auto& c : kNarrowCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(half_from_float_soft(from_bits(c.input)), c.half);
    EXPECT_EQ(half_from_float(from_bits(c.input)), c.half);
  }
}

struct WidenCase {
  std::uint16_t half;
  std::uint32_t output;
  const char* what;
};

TEST(Half, WideningIsExactAndQuietsNaN) {
  const WidenCase cases[] = {
      {0x3c00, bits(1.0f), "one"},
      {0xc100, bits(-2.5f), "-2.5"},
      {0x8000, bits(-0.0f), "negative zero"},
      {0x0001, bits(0x1p-24f), "smallest subnormal"},
      {0x03ff, bits(0x1.ff8p-15f), "largest subnormal"},
      {0x7bff, bits(65504.0f), "largest"},
      {0xfc00, bits(-std::numeric_limits<float>::infinity()), "negative infinity"},
      {0x7e00, 0x7fc00000u, "quiet NaN"},
      {0x7c01, 0x7fc02000u, "signalling NaN comes back quiet"},
      {0xfd55, 0xffeaa000u, "negative NaN payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bits(half_to_float_soft(c.half)), c.output);
    EXPECT_EQ(bits(half_to_float(c.half)), c.output);
  }
}

TEST(Half, SoftWideningRoundTripsEveryNonNaNHalf) {
  // A 32-bit counter, since a 16-bit one would wrap past 0xffff and the loop would never end.
  for (std::uint32_t h = 0; h <= 0xffff; ++h) {
    const auto half = static_cast<std::uint16_t>(h);
    const float f = half_to_float_soft(half);
    // NaNs are skipped because widening quiets them: 0x7c01 widens to 0x7fc02000, which narrows to
    // 0x7e01, not 0x7c01.
    if (std::isnan(f)) continue;
    ASSERT_EQ(half_from_float_soft(f), half) << std::hex << h;
  }
}

TEST(Half, ProcessorConversionsGiveTheRuleBitForBit) {
  if (!has_f16c()) GTEST_SKIP() << "no F16C on this processor";
  for (std::uint32_t h = 0; h <= 0xffff; ++h) {
    const auto half = static_cast<std::uint16_t>(h);
    ASSERT_EQ(bits(half_to_float_f16c(half)), bits(half_to_float_soft(half))) << std::hex << h;
  }
  auto check = [](std::uint32_t b) {
    ASSERT_EQ(half_from_float_f16c(from_bits(b)), half_from_float_soft(from_bits(b))) << std::hex << b;
  };
  for (const auto& c : kNarrowCases) check(c.input);
  // Every value around every exponent boundary, then a random sample of the rest.
  for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
    for (std::uint32_t sign = 0; sign < 2; ++sign) {
      // Sets the sign and exponent fields; the mantissa is filled in below.
      const std::uint32_t base = (sign << 31) | (exponent << 23);
      for (std::uint32_t low = 0; low < 4096; ++low) {
        // Covers the lowest mantissas, the highest ones, and 0x800 to 0x17ff around 0x1000, which
        // is half a unit of the 13 mantissa bits that narrowing a normal value drops.
        check(base | low);
        check(base | (0x7fffffu - low));
        check(base | (0x1000u + low - 2048u));  // around the rounding point
      }
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2'000'000; ++i) check(static_cast<std::uint32_t>(rng()));
  // KAVO_LONG_TESTS=1 covers all 2^32 inputs.
  if (std::getenv("KAVO_LONG_TESTS")) {
    // A 64-bit counter, so the loop can reach 0xffffffff and still stop.
    for (std::uint64_t b = 0; b <= 0xffffffffull; ++b) check(static_cast<std::uint32_t>(b));
  }
}

// Sends 37 random bit patterns through both bulk calls, with entry 3 forced beyond the half range
// and entry 4 to a quiet NaN. Each result is compared with the soft single-value conversion.
TEST(Half, BulkConversionsMatchOneAtATime) {
  std::mt19937 rng(11);
  std::vector<float> in(37);
  for (auto& v : in) v = from_bits(static_cast<std::uint32_t>(rng()));
  in[3] = 70000.0f;
  in[4] = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::uint16_t> halves(in.size());
  halves_from_floats(in.data(), halves.data(), in.size());
  std::vector<float> back(in.size());
  halves_to_floats(halves.data(), back.data(), halves.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(halves[i], half_from_float_soft(in[i])) << i;
    EXPECT_EQ(bits(back[i]), bits(half_to_float_soft(halves[i]))) << i;
  }
}

}  // namespace
}  // namespace kavo::retrieval
