/*
 * Computes SipHash over a four-word state: the key XORed with fixed constants seeds it, each whole
 * 8-byte little-endian block is mixed in by compression rounds, a last block carries the tail
 * bytes and the length, and finalization rounds fold the state into 64 bits. The round counts are
 * template parameters, so one body gives both variants.
 */
#include "kbase/keyed_hash.h"

#include <bit>
#include <random>

#include "kbase/little_endian.h"

namespace kbase {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

template <int CompressionRounds, int FinalizationRounds>
std::uint64_t sip_hash(const HashKey& key, std::string_view data) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
          key.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::size_t n = data.size();
  // n rounded down to a multiple of 8; for n = 13, whole is 8 and five tail bytes remain.
  const std::size_t whole = n & ~std::size_t{7};
  auto compress = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int r = 0; r < CompressionRounds; ++r) s.round();
    s.v0 ^= m;
  };
  for (std::size_t i = 0; i < whole; i += 8) compress(load_le64(p + i));
  // The last block: the remaining bytes, and the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  // Tail byte j lands in bits 8j to 8j+7, below the length byte in the top eight bits.
  for (std::size_t i = whole; i < n; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  compress(last);
  // Marks the switch to finalization, as SipHash defines it.
  s.v2 ^= 0xff;
  for (int r = 0; r < FinalizationRounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

HashKey HashKey::random() {
  std::random_device device;
  // Each draw of device gives an unsigned int; two draws, shifted and XORed, make one 64-bit word.
  auto word = [&] { return (static_cast<std::uint64_t>(device()) << 32) ^ device(); };
  HashKey key;
  key.k0 = word();
  key.k1 = word();
  return key;
}

std::uint64_t sip_hash_1_3(const HashKey& key, std::string_view data) { return sip_hash<1, 3>(key, data); }
std::uint64_t sip_hash_2_4(const HashKey& key, std::string_view data) { return sip_hash<2, 4>(key, data); }

}  // namespace kbase
