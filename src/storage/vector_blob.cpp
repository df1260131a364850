/*
 * Encodes a vector into a namespace blob, either as half precision or as int8 codes after a
 * leading scale, and reads blobs back. Every multi-byte value is written little-endian whatever
 * the host. The quantizers come from the retrieval module; this file only lays out their output as
 * bytes and reads it back through the same byte helpers.
 */
#include "storage/vector_blob.h"

#include <bit>

#include "retrieval/quantized_vector.h"

namespace kavo::storage {

namespace {

void put_u16_le(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}

// Both bytes are promoted to int before the shift, so the high byte keeps its value: the bytes
// 0x34 0x12 give 0x1234.
std::uint16_t get_u16_le(const std::uint8_t* in) { return static_cast<std::uint16_t>(in[0] | (in[1] << 8)); }

void put_f32_le(std::uint8_t* out, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

float get_f32_le(const std::uint8_t* in) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return std::bit_cast<float>(bits);
}

}  // namespace

// For 384 components, the half form is 768 bytes and the int8 form is 388 bytes: four scale bytes,
// then one code per component.
std::vector<std::uint8_t> vector_to_bytes(bool use_f16, std::span<const float> components) {
  const std::size_t n = components.size();
  if (use_f16) {
    std::vector<std::uint16_t> halves(n);
    retrieval::quantize_f16(components, halves.data());
    std::vector<std::uint8_t> bytes(n * kBlobHalfSize);
    for (std::size_t i = 0; i < n; ++i) put_u16_le(bytes.data() + i * kBlobHalfSize, halves[i]);
    return bytes;
  }
  std::vector<std::uint8_t> bytes(kBlobInt8DataOffset + n);
  // The quantizer writes the int8 codes in place after the scale slot, and the scale it returns is
  // filled in afterwards.
  const float scale =
      retrieval::quantize_int8(components, reinterpret_cast<std::int8_t*>(bytes.data() + kBlobInt8DataOffset));
  put_f32_le(bytes.data() + kBlobScaleOffset, scale);
  return bytes;
}

float blob_int8_scale(std::span<const std::uint8_t> bytes) { return get_f32_le(bytes.data() + kBlobScaleOffset); }

// The codes are every byte after the scale, so a 388-byte blob yields 384 codes. The caller must
// pass at least four bytes.
std::span<const std::int8_t> blob_int8_codes(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const std::int8_t*>(bytes.data() + kBlobInt8DataOffset), bytes.size() - kBlobInt8DataOffset};
}

void append_blob_halves(std::span<const std::uint8_t> bytes, std::vector<std::uint16_t>& out) {
  // Appends after whatever out already holds, so several blobs can be gathered into one contiguous
  // array; a 7-byte blob adds 3 entries.
  const std::size_t n = bytes.size() / kBlobHalfSize;
  const std::size_t first = out.size();
  out.resize(first + n);
  for (std::size_t i = 0; i < n; ++i) out[first + i] = get_u16_le(bytes.data() + i * kBlobHalfSize);
}

std::vector<float> bytes_to_vector(bool use_f16, std::span<const std::uint8_t> bytes) {
  if (use_f16) {
    std::vector<std::uint16_t> halves;
    append_blob_halves(bytes, halves);
    std::vector<float> out(halves.size());
    retrieval::dequantize_f16(halves, out.data());
    return out;
  }
  // This guard stops blob_int8_scale and blob_int8_codes from reading past the end of a short
  // blob.
  if (bytes.size() < kBlobInt8DataOffset) return {};
  const std::span<const std::int8_t> data = blob_int8_codes(bytes);
  std::vector<float> out(data.size());
  retrieval::dequantize_int8(data, blob_int8_scale(bytes), out.data());
  return out;
}

}  // namespace kavo::storage
