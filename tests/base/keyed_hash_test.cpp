#include "kbase/keyed_hash.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace kbase {
namespace {

// The key 00 01 .. 0f and the message 00 01 .. (length - 1), as in SipHash's published vectors.
std::string message(std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(i));
  return out;
}

TEST(KeyedHash, GivesThePublishedSipHashValues) {
  const HashKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  struct Case {
    std::uint64_t (*hash)(const HashKey&, std::string_view);
    std::size_t length;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {sip_hash_2_4, 0, 0x726fdb47dd0e0e31ULL},   // the reference vectors' first
      {sip_hash_2_4, 15, 0xa129ca6149be45e5ULL},  // the paper's worked example
      {sip_hash_1_3, 0, 0xabac0158050fc4dcULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(c.hash(key, message(c.length)), c.expected);
  }
}

TEST(KeyedHash, EveryByteAndTheLengthCountAndKeysDiffer) {
  const HashKey key{1, 2};
  // Lengths across the 8-byte block edge, and trailing zero bytes, give distinct values.
  std::string text;
  std::uint64_t previous = sip_hash_1_3(key, text);
  for (int n = 1; n <= 17; ++n) {
    text.push_back('\0');
    const std::uint64_t h = sip_hash_1_3(key, text);
    EXPECT_NE(h, previous) << n;
    previous = h;
  }
  EXPECT_NE(sip_hash_1_3(key, "ab"), sip_hash_1_3(key, "ba"));
  const HashKey a = HashKey::random();
  const HashKey b = HashKey::random();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
  EXPECT_NE(sip_hash_1_3(a, "id"), sip_hash_1_3(b, "id"));
}

}  // namespace
}  // namespace kbase
