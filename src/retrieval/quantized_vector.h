#pragma once
// QuantizedVector: one vector in its compact form, int8 components with one scale, or
// binary16 components. The quantization rules live here, in two forms: on a whole
// QuantizedVector, and into a caller's buffer (the index writes straight into its matrix,
// the vector blob into its bytes).
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace kavo::retrieval {

// The smallest int8 scale: the binary32 value nearest to 1e-10.
inline constexpr float kMinScale = 1e-10f;

class QuantizedVector {
 public:
  struct Int8 {
    std::vector<std::int8_t> data;  // each in -127..127
    float scale;                    // largest absolute component, at least kMinScale
  };
  struct F16 {
    std::vector<std::uint16_t> data;  // binary16 bit patterns
  };

  explicit QuantizedVector(Int8 value) : value_(std::move(value)) {}
  explicit QuantizedVector(F16 value) : value_(std::move(value)) {}

  // F16 when use_f16, else Int8. Never fails.
  static QuantizedVector from_f32(std::span<const float> components, bool use_f16);

  // The dequantized components, as many as data holds.
  std::vector<float> to_f32() const;

  bool is_f16() const { return std::holds_alternative<F16>(value_); }
  std::size_t size() const;
  const Int8* int8() const { return std::get_if<Int8>(&value_); }
  const F16* f16() const { return std::get_if<F16>(&value_); }

 private:
  std::variant<Int8, F16> value_;
};

// Writes the int8 form of `components` into out[0 .. size) and returns its scale.
// Largest absolute component (NaN skipped, infinity wins), at least kMinScale; each
// component times 127/scale, rounded half away from zero, clamped to -127..127; NaN → 0.
float quantize_int8(std::span<const float> components, std::int8_t* out);

// What quantize_int8 gives for the components dequantize_int8(codes, scale, ...) gives,
// bit for bit, without those components in between (one pass; loading stored vectors).
// Writes out[0 .. codes.size()) and returns the scale.
float requantize_int8(std::span<const std::int8_t> codes, float scale, std::int8_t* out);

// Writes the binary16 form of `components` into out[0 .. size).
void quantize_f16(std::span<const float> components, std::uint16_t* out);

// out[i] = float(data[i]) × (scale / 127), the factor taken once.
void dequantize_int8(std::span<const std::int8_t> data, float scale, float* out);

// out[i] = the exact binary32 value of data[i].
void dequantize_f16(std::span<const std::uint16_t> data, float* out);

}  // namespace kavo::retrieval
