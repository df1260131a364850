// The F16C forms of the half conversions. Every function here is built for F16C alone
// and is reached only after has_f16c() said yes.
#include <immintrin.h>

#include "retrieval/half.h"

// The target attribute lets only these functions use AVX and F16C instructions. Running them on a
// processor without these instructions faults, hence the has_f16c() check before dispatch.
#define KAVO_F16C __attribute__((target("avx,f16c")))

namespace kavo::retrieval {

bool has_f16c() {
  static const bool supported = [] {
    // Initialising first lets detection work even when the first call comes during static
    // initialisation.
    __builtin_cpu_init();
    // AVX is required as well, because the array forms use 256-bit registers.
    return __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
  }();
  return supported;
}

KAVO_F16C std::uint16_t half_from_float_f16c(float value) {
  // Nearest-even rounding matches the soft rule, and NO_EXC suppresses floating-point exceptions.
  return static_cast<std::uint16_t>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

KAVO_F16C float half_to_float_f16c(std::uint16_t half) { return _cvtsh_ss(half); }

KAVO_F16C void halves_from_floats_f16c(const float* in, std::uint16_t* out, std::size_t count) {
  std::size_t i = 0;
  // Eight values go per 256-bit conversion; the tail loop converts the rest one at a time.
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < count; ++i) out[i] = half_from_float_f16c(in[i]);
}

KAVO_F16C void halves_to_floats_f16c(const std::uint16_t* in, float* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) out[i] = half_to_float_f16c(in[i]);
}

}  // namespace kavo::retrieval
