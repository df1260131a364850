#include "retrieval/quantized_vector.h"

#include <cmath>
#include <cstring>

#include "retrieval/half.h"

namespace kavo::retrieval {

namespace {

// round(product) with halves away from zero, clamped to -127..127; NaN gives 0. Written
// without branches or library calls so that the loop around it vectorises: clamping to
// ±128 first changes no result and keeps the truncation exact, and product − trunc is
// exact at these magnitudes.
inline std::int8_t round_clamp_code(float product) {
  const bool is_nan = product != product;
  const float bounded = product > 128.0f ? 128.0f : product < -128.0f ? -128.0f : product;
  const auto whole = static_cast<std::int32_t>(is_nan ? 0.0f : bounded);
  const float fraction = bounded - static_cast<float>(whole);
  std::int32_t code = whole + (fraction >= 0.5f) - (fraction <= -0.5f);
  code = code > 127 ? 127 : code < -127 ? -127 : code;
  return static_cast<std::int8_t>(is_nan ? 0 : code);
}

}  // namespace

float quantize_int8(std::span<const float> components, std::int8_t* out) {
  float max_abs = 0.0f;
  for (float v : components) {
    const float a = std::fabs(v);
    if (a > max_abs) max_abs = a;  // false for NaN: skipped
  }
  const float scale = max_abs > kMinScale ? max_abs : kMinScale;
  const float multiplier = 127.0f / scale;
  for (std::size_t i = 0; i < components.size(); ++i) out[i] = round_clamp_code(components[i] * multiplier);
  return scale;
}

// Vectorised with the dynamic cost model: the loops' length is only known at run time.
[[gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]] float requantize_int8(std::span<const std::int8_t> codes,
                                                                                     float scale, std::int8_t* out) {
  const float factor = scale / 127.0f;
  // |code x factor| rounds monotonically in |code|, so the largest dequantized magnitude is
  // the largest code's. NaN (a NaN factor, or 0 x infinity) is what quantize_int8 skips.
  std::int32_t largest_code = 0;
  for (std::int8_t c : codes) {
    const std::int32_t a = c < 0 ? -static_cast<std::int32_t>(c) : c;
    largest_code = a > largest_code ? a : largest_code;
  }
  const float largest = static_cast<float>(largest_code) * std::fabs(factor);
  const float max_abs = largest > 0.0f ? largest : 0.0f;
  const float new_scale = max_abs > kMinScale ? max_abs : kMinScale;
  const float multiplier = 127.0f / new_scale;
  // Code c comes back as round(c x factor x multiplier) with two roundings of relative error
  // at most 2^-24 each (factor is normal, so every c x factor with c != 0 is too). When
  // factor x multiplier (exact in double) is within 1e-3 of 1, that is within 127 x 1.001e-3
  // < 0.5 of c, so every code in -127..127 comes back unchanged: the usual case, a vector
  // quantized by quantize_int8 and stored.
  const double ratio = static_cast<double>(factor) * static_cast<double>(multiplier);
  if (largest_code <= 127 && std::isnormal(factor) && factor > 0.0f && std::fabs(ratio - 1.0) < 1e-3) {
    std::memcpy(out, codes.data(), codes.size());
    return new_scale;
  }
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const float component = static_cast<float>(codes[i]) * factor;
    out[i] = round_clamp_code(component * multiplier);
  }
  return new_scale;
}

void quantize_f16(std::span<const float> components, std::uint16_t* out) {
  halves_from_floats(components.data(), out, components.size());
}

void dequantize_int8(std::span<const std::int8_t> data, float scale, float* out) {
  const float factor = scale / 127.0f;
  for (std::size_t i = 0; i < data.size(); ++i) out[i] = static_cast<float>(data[i]) * factor;
}

void dequantize_f16(std::span<const std::uint16_t> data, float* out) {
  halves_to_floats(data.data(), out, data.size());
}

QuantizedVector QuantizedVector::from_f32(std::span<const float> components, bool use_f16) {
  if (use_f16) {
    F16 value{std::vector<std::uint16_t>(components.size())};
    quantize_f16(components, value.data.data());
    return QuantizedVector(std::move(value));
  }
  Int8 value{std::vector<std::int8_t>(components.size()), 0.0f};
  value.scale = quantize_int8(components, value.data.data());
  return QuantizedVector(std::move(value));
}

std::vector<float> QuantizedVector::to_f32() const {
  std::vector<float> out(size());
  if (const auto* v = int8()) {
    dequantize_int8(v->data, v->scale, out.data());
  } else {
    dequantize_f16(f16()->data, out.data());
  }
  return out;
}

std::size_t QuantizedVector::size() const {
  return std::visit([](const auto& v) { return v.data.size(); }, value_);
}

}  // namespace kavo::retrieval
