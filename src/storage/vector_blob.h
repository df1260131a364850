#pragma once
// The vector blob: the bytes a namespace store keeps for one document's vector. No header,
// no length: the namespace's precision says which form applies.
//   half precision: component i as a little-endian binary16 at bytes [2i, 2i+2)
//   int8:           the scale as a little-endian binary32 at bytes [0, 4), then
//                   component i as a two's-complement byte at 4 + i
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavo::storage {

inline constexpr std::size_t kBlobScaleOffset = 0;
inline constexpr std::size_t kBlobScaleSize = 4;
inline constexpr std::size_t kBlobInt8DataOffset = kBlobScaleOffset + kBlobScaleSize;
inline constexpr std::size_t kBlobHalfSize = 2;

// Quantizes `components` with the rules of QuantizedVector::from_f32 and writes the blob.
std::vector<std::uint8_t> vector_to_bytes(bool use_f16, std::span<const float> components);

// Reads a blob back into dequantized components. Never fails: an int8 blob shorter than
// the scale gives no components, and a trailing odd byte of a half blob is ignored.
std::vector<float> bytes_to_vector(bool use_f16, std::span<const std::uint8_t> bytes);

// The stored quantized form itself, for readers that keep it (the namespace loader).
// An int8 blob of at least kBlobScaleSize bytes: its scale, and its codes as a view.
float blob_int8_scale(std::span<const std::uint8_t> bytes);
std::span<const std::int8_t> blob_int8_codes(std::span<const std::uint8_t> bytes);
// A half blob: appends its bytes.size() / 2 binary16 bit patterns to `out`.
void append_blob_halves(std::span<const std::uint8_t> bytes, std::vector<std::uint16_t>& out);

}  // namespace kavo::storage
