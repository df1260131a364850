/*
 * Provides portable binary16 conversion and the per-process dispatch. half_ops() picks, once, a
 * table of either the F16C forms or the soft forms, and the four public functions forward through
 * it. Soft narrowing splits into NaN, overflow, subnormal-or-zero and normal cases, and each
 * rounds with shift_round_even. Soft widening rebuilds the binary32 bits field by field.
 */
#include "retrieval/half.h"

#include <bit>

namespace kavo::retrieval {

namespace {

constexpr std::uint32_t kF32AbsMask = 0x7fffffffu;
constexpr std::uint32_t kF32Inf = 0x7f800000u;
constexpr std::uint32_t kF32Quiet = 0x00400000u;
constexpr std::uint16_t kF16Inf = 0x7c00u;
constexpr std::uint16_t kF16Quiet = 0x0200u;
// The smallest magnitude that rounds to a half infinity: halfway between 65504 and 65536,
// which ties to the odd-free side, upwards.
constexpr std::uint32_t kF32HalfOverflow = 0x477ff000u;
// 2^-14, the smallest normal half.
constexpr std::uint32_t kF32HalfMinNormal = 0x38800000u;

// Rounds `value >> shift` to nearest, ties to even.
std::uint32_t shift_round_even(std::uint32_t value, unsigned shift) {
  // Example: 0b1011 shifted by 2 keeps 2, with rest 3 above half 2, so it gives 3. 0b1010 has rest
  // equal to half and keeps even 2.
  if (shift == 0) return value;
  // Shifting a 32-bit value by 32 or more is undefined in C++, so such shifts return 0 first.
  if (shift > 31) return 0;
  std::uint32_t kept = value >> shift;
  std::uint32_t rest = value & ((1u << shift) - 1);
  std::uint32_t half = 1u << (shift - 1);
  if (rest > half || (rest == half && (kept & 1u))) ++kept;
  return kept;
}

struct HalfOps {
  std::uint16_t (*from_float)(float);
  float (*to_float)(std::uint16_t);
  void (*from_floats)(const float*, std::uint16_t*, std::size_t);
  void (*to_floats)(const std::uint16_t*, float*, std::size_t);
};

void halves_from_floats_soft(const float* in, std::uint16_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = half_from_float_soft(in[i]);
}

void halves_to_floats_soft(const std::uint16_t* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = half_to_float_soft(in[i]);
}

const HalfOps& half_ops() {
  // A function-local static is initialised once and without races, so has_f16c() is consulted only
  // on the first call.
  static const HalfOps ops =
      has_f16c() ? HalfOps{half_from_float_f16c, half_to_float_f16c, halves_from_floats_f16c, halves_to_floats_f16c}
                 : HalfOps{half_from_float_soft, half_to_float_soft, halves_from_floats_soft, halves_to_floats_soft};
  return ops;
}

}  // namespace

std::uint16_t half_from_float_soft(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t abs = bits & kF32AbsMask;
  if (abs > kF32Inf) {
    // The quiet bit keeps the half mantissa nonzero, so the result stays a NaN even when the kept
    // payload bits are all zero.
    return static_cast<std::uint16_t>(sign | kF16Inf | kF16Quiet | ((abs >> 13) & 0x03ffu));
  }
  // Float infinity also lands here, since its bits exceed the threshold.
  if (abs >= kF32HalfOverflow) return static_cast<std::uint16_t>(sign | kF16Inf);
  if (abs < kF32HalfMinNormal) {
    // Subnormal or zero: count units of 2^-24. A binary32 subnormal is far below half a unit.
    const std::uint32_t exponent = abs >> 23;
    // A binary32 zero or subnormal gives a signed zero.
    if (exponent == 0) return sign;
    const std::uint32_t mantissa = (abs & 0x007fffffu) | 0x00800000u;
    // The 24-bit mantissa, with its implicit bit, times 2^(exponent-150), counted in units of
    // 2^-24, is a shift by 126-exponent. Example: 2^-24 has exponent 103, shift 23, giving 1.
    return static_cast<std::uint16_t>(sign | shift_round_even(mantissa, 126 - exponent));
  }
  // Normal: rebias the exponent and round the mantissa; a carry moves into the exponent.
  const std::uint32_t rebased = abs - ((127u - 15u) << 23);
  return static_cast<std::uint16_t>(sign | shift_round_even(rebased, 13));
}

float half_to_float_soft(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1fu;
  const std::uint32_t mantissa = half & 0x03ffu;
  std::uint32_t bits;
  if (exponent == 0x1f) {
    // Exponent 31 is infinity or NaN. A NaN payload moves to the top bits and the quiet bit is
    // forced on.
    bits = sign | kF32Inf | (mantissa << 13) | (mantissa != 0 ? kF32Quiet : 0u);
  } else if (exponent != 0) {
    // A normal half rebiases its exponent by 112, and its mantissa widens exactly by shifting.
    bits = sign | ((exponent + 127u - 15u) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal half: mantissa × 2^-24, exact in binary32.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    bits = sign | std::bit_cast<std::uint32_t>(magnitude);
  }
  return std::bit_cast<float>(bits);
}

std::uint16_t half_from_float(float value) { return half_ops().from_float(value); }
float half_to_float(std::uint16_t half) { return half_ops().to_float(half); }
void halves_from_floats(const float* in, std::uint16_t* out, std::size_t count) {
  half_ops().from_floats(in, out, count);
}
void halves_to_floats(const std::uint16_t* in, float* out, std::size_t count) { half_ops().to_floats(in, out, count); }

}  // namespace kavo::retrieval
