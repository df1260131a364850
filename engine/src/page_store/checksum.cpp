/*
 * Computes the XXH3-128 checksum, and converts it to and from its 16-byte little-endian form, with
 * the low 64 bits at offset 0 and the high 64 bits at offset 8.
 */
#include "page_store/checksum.h"

#include <xxhash.h>

#include "util/assert.h"
#include "util/le.h"

namespace pelm {

Checksum128 xxh3_checksum(std::span<const std::uint8_t> bytes) noexcept {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  // Packs the library's two 64-bit halves into one 128-bit value, the high half in the upper bits.
  return (static_cast<Checksum128>(h.high64) << 64) | h.low64;
}

std::array<std::uint8_t, kChecksumSize> checksum_to_le_bytes(Checksum128 value) noexcept {
  std::array<std::uint8_t, kChecksumSize> out{};
  util::store_le64(out.data(), static_cast<std::uint64_t>(value));
  util::store_le64(out.data() + 8, static_cast<std::uint64_t>(value >> 64));
  return out;
}

Checksum128 checksum_from_le_bytes(std::span<const std::uint8_t> bytes) noexcept {
  PELM_ASSERT(bytes.size() >= kChecksumSize);
  const std::uint64_t low = util::load_le64(bytes.data());
  const std::uint64_t high = util::load_le64(bytes.data() + 8);
  return (static_cast<Checksum128>(high) << 64) | low;
}

}  // namespace pelm
