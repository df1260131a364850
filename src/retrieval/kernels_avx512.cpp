// AVX-512 kernels. int8: rows are biased to unsigned bytes (s ^ 0x80 = s + 128) so that
// vpdpbusd takes them, and 128 × Σq is taken off again; four rows at a time. f16: one
// block of sixteen lanes per register, four blocks at a time. Every function is built for
// AVX-512 with VNNI alone and reached only through score_kernels() on a processor that
// has it.
#include <immintrin.h>

#include "retrieval/kernels.h"

#define KAVO_AVX512 __attribute__((target("avx2,f16c,avx512f,avx512bw,avx512vl,avx512vnni")))

namespace kavo::retrieval {

namespace {

// One 512-bit register per step is a whole 64-byte line, exactly one kInt8RowAlign unit of the
// stride.
constexpr std::size_t kStep = 64;

KAVO_AVX512 inline __m512i dot_step(__m512i acc, const std::int8_t* row, __m512i q, __m512i bias) {
  // XOR with 0x80 turns signed s into the unsigned byte s + 128 (-3 becomes 125) for vpdpbusd's
  // unsigned operand; it multiplies by signed q in groups of four and adds into each int32 lane
  // without saturating.
  const __m512i s = _mm512_xor_si512(_mm512_load_si512(row), bias);
  return _mm512_dpbusd_epi32(acc, s, q);
}

// g++ 12 builds 512-to-256 extracts, and even the plain cast, from an undefined register
// and then warns about it; a vector shuffle says the same without the warning.
using I32x16 = std::int32_t __attribute__((vector_size(64)));
using I32x8 = std::int32_t __attribute__((vector_size(32)));

// Lane i of the result is v[i] + v[i + 8], halving sixteen int32 partial sums to eight.
KAVO_AVX512 inline __m256i fold(__m512i v) {
  const I32x16 x = reinterpret_cast<I32x16>(v);
  const I32x8 low = __builtin_shufflevector(x, x, 0, 1, 2, 3, 4, 5, 6, 7);
  const I32x8 high = __builtin_shufflevector(x, x, 8, 9, 10, 11, 12, 13, 14, 15);
  return reinterpret_cast<__m256i>(low + high);
}

// After fold, the same halving and two horizontal adds as the AVX2 kernel leave the total in lane
// 0.
KAVO_AVX512 inline std::int32_t reduce(__m512i v) {
  const __m256i x = fold(v);
  __m128i y = _mm_add_epi32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
  y = _mm_hadd_epi32(y, y);
  y = _mm_hadd_epi32(y, y);
  return _mm_cvtsi128_si32(y);
}

template <bool kList>
KAVO_AVX512 void int8_scores(const Int8Rows& m, const Int8Query& q, std::size_t first, const std::uint32_t* rows,
                             std::size_t count, float* out) {
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  // The biased sum is Σ(s + 128) × q = Σ s × q + 128 × Σ q, so taking off 128 × code_sum restores
  // the dot: for s = -3, q = 5, 125 × 5 = 625 and 625 - 640 = -15. code_sum must cover every query
  // byte read, padding included; padding is zero and adds nothing.
  const std::int32_t correction = 128 * q.code_sum;
  const __m128i correction4 = _mm_set1_epi32(correction);
  const __m128 query_scale = _mm_set1_ps(q.scale);
  const __m128 denominator = _mm_set1_ps(16129.0f);
  auto row_of = [&](std::size_t j) __attribute__((always_inline)) { return kList ? rows[j] : first + j; };
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const std::size_t r0 = row_of(j), r1 = row_of(j + 1), r2 = row_of(j + 2), r3 = row_of(j + 3);
    const std::int8_t* p0 = m.codes + r0 * m.stride;
    const std::int8_t* p1 = m.codes + r1 * m.stride;
    const std::int8_t* p2 = m.codes + r2 * m.stride;
    const std::int8_t* p3 = m.codes + r3 * m.stride;
    // Only when rows[j + 8 .. j + 11] exist, that is when j + 12 <= count.
    const bool ahead_rows = kList && j + 12 <= count;
    const std::int8_t* ahead[4] = {p0, p1, p2, p3};
    if (ahead_rows) {
      for (int r = 0; r < 4; ++r) ahead[r] = m.codes + static_cast<std::size_t>(rows[j + 8 + r]) * m.stride;
    }
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t k = 0; k < m.stride; k += kStep) {
      const __m512i qv = _mm512_load_si512(q.codes + k);
      // A step is a full line, so unlike the AVX2 kernel there is no k % 64 test and every step
      // prefetches.
      if (!kList) {
        // Contiguous rows: fetch the lines kPrefetchBytes ahead of each of the four.
        _mm_prefetch(reinterpret_cast<const char*>(p0 + k) + kPrefetchBytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p1 + k) + kPrefetchBytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p2 + k) + kPrefetchBytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p3 + k) + kPrefetchBytes, _MM_HINT_T0);
      }
      if (kList && ahead_rows) {
        // Listed rows: fetch the rows eight entries ahead, a line of each per step.
        _mm_prefetch(reinterpret_cast<const char*>(ahead[0] + k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead[1] + k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead[2] + k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead[3] + k), _MM_HINT_T0);
      }
      a0 = dot_step(a0, p0 + k, qv, bias);
      a1 = dot_step(a1, p1 + k, qv, bias);
      a2 = dot_step(a2, p2 + k, qv, bias);
      a3 = dot_step(a3, p3 + k, qv, bias);
    }
    // Each accumulator folds to 256 bits first; two hadd rounds and the add of the halves then put
    // row r's biased total in lane r.
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(fold(a0), fold(a1)), _mm256_hadd_epi32(fold(a2), fold(a3)));
    const __m128i biased = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    // One correction serves all four rows, since it depends on the query alone.
    const __m128i dots = _mm_sub_epi32(biased, correction4);
    const __m128 scales =
        kList ? _mm_setr_ps(m.scales[r0], m.scales[r1], m.scales[r2], m.scales[r3]) : _mm_loadu_ps(m.scales + r0);
    // Same rounded steps in the same order as int8_score, so the scores match the scalar kernels
    // bit for bit.
    const __m128 factor = _mm_div_ps(_mm_mul_ps(query_scale, scales), denominator);
    _mm_storeu_ps(out + j, _mm_mul_ps(factor, _mm_cvtepi32_ps(dots)));
  }
  for (; j < count; ++j) {
    const std::size_t r = row_of(j);
    const std::int8_t* p = m.codes + r * m.stride;
    __m512i acc = _mm512_setzero_si512();
    for (std::size_t k = 0; k < m.stride; k += kStep) acc = dot_step(acc, p + k, _mm512_load_si512(q.codes + k), bias);
    // Leftover rows take off the same correction, so they agree with the grouped rows.
    out[j] = int8_score(q.scale, m.scales[r], reduce(acc) - correction);
  }
}

KAVO_AVX512 inline __m512 lanes16(const std::uint16_t* p) {
  // With the mask all ones every lane is converted; the 32-byte aligned load reads one component
  // of all sixteen lanes of a block, exact in binary32.
  return _mm512_maskz_cvtph_ps(0xffff, _mm256_load_si256(reinterpret_cast<const __m256i*>(p)));
}

template <bool kList>
KAVO_AVX512 void f16_scores(const F16Blocks& m, const float* query, std::size_t first, const std::uint32_t* blocks,
                            std::size_t count, float* out) {
  const std::size_t block_size = m.dimension * kF16BlockLanes;
  auto block_of = [&](std::size_t j) __attribute__((always_inline)) { return kList ? blocks[j] : first + j; };
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const std::uint16_t* b0 = m.lanes + block_of(j) * block_size;
    const std::uint16_t* b1 = m.lanes + block_of(j + 1) * block_size;
    const std::uint16_t* b2 = m.lanes + block_of(j + 2) * block_size;
    const std::uint16_t* b3 = m.lanes + block_of(j + 3) * block_size;
    // One register per block holds all sixteen lanes, started at -0.0 like the scalar sum so that
    // a sum of only -0.0 products stays -0.0.
    __m512 s0 = _mm512_set1_ps(-0.0f), s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t i = 0; i < m.dimension; ++i) {
      const __m512 qi = _mm512_set1_ps(query[i]);
      const std::size_t o = i * kF16BlockLanes;
      if (i % 2 == 0) {
        // Each step reads 32 bytes of each block: one line every second step.
        _mm_prefetch(reinterpret_cast<const char*>(b0 + o) + kF16PrefetchBytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b1 + o) + kF16PrefetchBytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b2 + o) + kF16PrefetchBytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b3 + o) + kF16PrefetchBytes, _MM_HINT_T0);
      }
      // Separate multiply and add, each rounded, for i in order, as the per-lane rule requires.
      s0 = _mm512_add_ps(s0, _mm512_mul_ps(qi, lanes16(b0 + o)));
      s1 = _mm512_add_ps(s1, _mm512_mul_ps(qi, lanes16(b1 + o)));
      s2 = _mm512_add_ps(s2, _mm512_mul_ps(qi, lanes16(b2 + o)));
      s3 = _mm512_add_ps(s3, _mm512_mul_ps(qi, lanes16(b3 + o)));
    }
    // The lanes of block j + t go to out + 16 × (j + t).
    float* o = out + j * kF16BlockLanes;
    _mm512_storeu_ps(o, s0);
    _mm512_storeu_ps(o + 16, s1);
    _mm512_storeu_ps(o + 32, s2);
    _mm512_storeu_ps(o + 48, s3);
  }
  // At most three leftover blocks, each in a single register.
  for (; j < count; ++j) {
    const std::uint16_t* b = m.lanes + block_of(j) * block_size;
    __m512 s = _mm512_set1_ps(-0.0f);
    for (std::size_t i = 0; i < m.dimension; ++i) {
      s = _mm512_add_ps(s, _mm512_mul_ps(_mm512_set1_ps(query[i]), lanes16(b + i * kF16BlockLanes)));
    }
    _mm512_storeu_ps(out + j * kF16BlockLanes, s);
  }
}

void int8_range(const Int8Rows& m, const Int8Query& q, std::size_t first, std::size_t count, float* out) {
  int8_scores<false>(m, q, first, nullptr, count, out);
}
void int8_list(const Int8Rows& m, const Int8Query& q, const std::uint32_t* rows, std::size_t count, float* out) {
  int8_scores<true>(m, q, 0, rows, count, out);
}
void f16_range(const F16Blocks& m, const float* query, std::size_t first, std::size_t count, float* out) {
  f16_scores<false>(m, query, first, nullptr, count, out);
}
void f16_list(const F16Blocks& m, const float* query, const std::uint32_t* blocks, std::size_t count, float* out) {
  f16_scores<true>(m, query, 0, blocks, count, out);
}

}  // namespace

// Built once on the first call; reached only after score_kernels has checked for the AVX-512 and
// VNNI features.
const ScoreKernels& avx512_score_kernels() {
  static const ScoreKernels kernels{Isa::avx512, int8_range, int8_list, f16_range, f16_list};
  return kernels;
}

}  // namespace kavo::retrieval
