// The 128-bit checksum of commit slots, B-tree pages and tree roots: XXH3-128 with seed 0 and the
// default secret. On disk it is 16 bytes, little-endian, low 64 bits first.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pelm {

using Checksum128 = unsigned __int128;

inline constexpr std::size_t kChecksumSize = 16;

Checksum128 xxh3_checksum(std::span<const std::uint8_t> bytes) noexcept;

std::array<std::uint8_t, kChecksumSize> checksum_to_le_bytes(Checksum128 value) noexcept;
// Reads the first 16 bytes of `bytes`, which must hold at least that many.
Checksum128 checksum_from_le_bytes(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace pelm
