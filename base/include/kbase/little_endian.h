#pragma once
// Little-endian loads and stores of fixed-width integers at unaligned addresses: the byte
// order of every stored format of the system (database pages, vector blobs, hashes' input).
#include <bit>
#include <cstdint>
#include <cstring>

namespace kbase {

template <class T>
inline T load_le(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
template <class T>
inline void store_le(std::uint8_t* p, T v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

inline std::uint16_t load_le16(const std::uint8_t* p) noexcept { return load_le<std::uint16_t>(p); }
inline std::uint32_t load_le32(const std::uint8_t* p) noexcept { return load_le<std::uint32_t>(p); }
inline std::uint64_t load_le64(const std::uint8_t* p) noexcept { return load_le<std::uint64_t>(p); }
inline void store_le16(std::uint8_t* p, std::uint16_t v) noexcept { store_le(p, v); }
inline void store_le32(std::uint8_t* p, std::uint32_t v) noexcept { store_le(p, v); }
inline void store_le64(std::uint8_t* p, std::uint64_t v) noexcept { store_le(p, v); }

}  // namespace kbase
