#pragma once
// IEEE 754 binary16 conversions. Narrowing rounds to nearest, ties to even; magnitudes
// beyond the half range become infinities; subnormals are produced exactly; a NaN keeps
// its sign and the top ten bits of its payload and gets the quiet bit. Widening is exact,
// and a NaN comes back quiet.
//
// The dispatched functions use the processor's F16C conversions when it has them (decided
// once per process) and the portable rule otherwise; both give the same bits.
#include <cstddef>
#include <cstdint>

namespace kavo::retrieval {

// The portable rule.
std::uint16_t half_from_float_soft(float value);
float half_to_float_soft(std::uint16_t half);

// F16C forms; callable only when has_f16c() is true.
bool has_f16c();
std::uint16_t half_from_float_f16c(float value);
float half_to_float_f16c(std::uint16_t half);
void halves_from_floats_f16c(const float* in, std::uint16_t* out, std::size_t count);
void halves_to_floats_f16c(const std::uint16_t* in, float* out, std::size_t count);

// Dispatched.
std::uint16_t half_from_float(float value);
float half_to_float(std::uint16_t half);
void halves_from_floats(const float* in, std::uint16_t* out, std::size_t count);
void halves_to_floats(const std::uint16_t* in, float* out, std::size_t count);

}  // namespace kavo::retrieval
