#pragma once
// SipHash: a hash of bytes under a secret 128-bit key. Without the key, a client cannot pick
// many texts of one hash value, so hash tables keyed by client text keep their short probes
// (no hash flooding). Tables draw their own random key when they are made.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kbase {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  // A key from the system's random source.
  static HashKey random();
};

// SipHash-1-3 (one compression and three finalization rounds): the table hash.
std::uint64_t sip_hash_1_3(const HashKey& key, std::string_view data);
// SipHash-2-4, the reference variant.
std::uint64_t sip_hash_2_4(const HashKey& key, std::string_view data);

// The hasher of a std::unordered_map or set keyed by text a client chooses: SipHash-1-3 under a
// random key of its own (or a given one), looked up by any string-like key.
struct KeyedStringHash {
  using is_transparent = void;
  HashKey key = HashKey::random();
  std::size_t operator()(std::string_view text) const { return sip_hash_1_3(key, text); }
};

}  // namespace kbase
