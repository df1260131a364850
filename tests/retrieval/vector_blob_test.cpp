/*
 * Checks vector_to_bytes and bytes_to_vector, the blob form of a vector. For int8 the blob is a
 * four-byte scale followed by one byte per component; for f16 it is two bytes per component. The
 * write cases pin exact bytes. The read cases show how short, odd-length and out-of-range blobs
 * come back. The last test round-trips non-finite values.
 */
#include "storage/vector_blob.h"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kavo::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct WriteCase {
  const char* what;
  bool use_f16;
  std::vector<float> input;
  Bytes blob;
};

TEST(VectorBlob, WriterBytes) {
  // In "int8 NaN" the NaN is skipped when picking the scale, so the scale is 2, the NaN is stored
  // as 0 and -2 as -127. In "int8 infinity" every byte after the scale is 0. An empty vector gives
  // the scale alone for int8 and no bytes at all for f16.
  const WriteCase cases[] = {
      {"int8", false, {1.0f, -0.5f, 0.25f}, {0x00, 0x00, 0x80, 0x3f, 0x7f, 0xc0, 0x20}},
      {"int8 zeros", false, {0.0f, 0.0f}, {0xff, 0xe6, 0xdb, 0x2e, 0x00, 0x00}},
      {"int8 empty", false, {}, {0xff, 0xe6, 0xdb, 0x2e}},
      {"int8 NaN", false, {kNaN, -2.0f}, {0x00, 0x00, 0x00, 0x40, 0x00, 0x81}},
      {"int8 infinity", false, {kInf, 1.0f}, {0x00, 0x00, 0x80, 0x7f, 0x00, 0x00}},
      {"f16", true, {1.0f, -2.5f}, {0x00, 0x3c, 0x00, 0xc1}},
      {"f16 overflow", true, {70000.0f}, {0x00, 0x7c}},
      {"f16 empty", true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vector_to_bytes(c.use_f16, c.input), c.blob);
  }
}

struct ReadCase {
  const char* what;
  bool use_f16;
  Bytes blob;
  std::vector<float> output;
};

TEST(VectorBlob, ReaderValues) {
  const float f = 1.0f / 127.0f;
  // A blob of fewer than four bytes has no scale and reads as empty. A trailing odd byte of an f16
  // blob is dropped. A stored -128, outside the ±127 the writer clamps to, is still read back as
  // -128 times the factor.
  const ReadCase cases[] = {
      {"int8", false, {0x00, 0x00, 0x80, 0x3f, 0x7f, 0xc0, 0x20}, {127 * f, -64 * f, 32 * f}},
      {"int8 zeros", false, {0xff, 0xe6, 0xdb, 0x2e, 0x00, 0x00}, {0.0f, 0.0f}},
      {"int8 scale only", false, {0xff, 0xe6, 0xdb, 0x2e}, {}},
      {"int8 shorter than the scale", false, {0x00, 0x00, 0x80}, {}},
      {"int8 -128 byte is read as is", false, {0x00, 0x00, 0x80, 0x3f, 0x80}, {-128 * f}},
      {"f16", true, {0x00, 0x3c, 0x00, 0xc1}, {1.0f, -2.5f}},
      {"f16 odd byte ignored", true, {0x00, 0x3c, 0x00, 0xc1, 0x55}, {1.0f, -2.5f}},
      {"f16 one byte", true, {0x00}, {}},
      {"f16 infinity", true, {0x00, 0xfc}, {-kInf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bytes_to_vector(c.use_f16, c.blob), c.output);
  }
}

TEST(VectorBlob, NonFiniteReadsBack) {
  const auto infinite = bytes_to_vector(false, vector_to_bytes(false, std::vector<float>{kInf, 2.0f}));
  ASSERT_EQ(infinite.size(), 2u);
  // An infinite scale reads back as NaN in every component, the same result as
  // QuantizedVector::to_f32.
  for (float v : infinite) EXPECT_TRUE(std::isnan(v));
  const auto nan_half = bytes_to_vector(true, Bytes{0x01, 0x7c});
  ASSERT_EQ(nan_half.size(), 1u);
  // NaN never equals itself under EXPECT_EQ, so the widened value's bits are compared to pin the
  // exact NaN the reader yields.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(nan_half[0]), 0x7fc02000u);
}

}  // namespace
}  // namespace kavo::storage
