// AVX2 kernels. int8: sign-transfer and vpmaddubsw (|q| × ±s stays within int16 for
// codes in -127..127), four rows at a time. f16: eight lanes per register, four blocks at
// a time so that eight sums are in flight. Every function is built for AVX2 alone and
// reached only through score_kernels() on a processor that has it.
#include <immintrin.h>

#include "retrieval/kernels.h"

#define KAVO_AVX2 __attribute__((target("avx2,f16c")))

namespace kavo::retrieval {

namespace {

// Bytes of each row and of the query taken per inner step, one 256-bit register; strides are
// multiples of kInt8RowAlign (64), so a row takes a whole number of steps.
constexpr std::size_t kStep = 32;

KAVO_AVX2 inline __m256i dot_step(__m256i acc, const std::int8_t* row, __m256i q, __m256i q_abs, __m256i ones) {
  // The aligned load needs each step of the row on a 32-byte boundary.
  const __m256i s = _mm256_load_si256(reinterpret_cast<const __m256i*>(row));
  // vpsignb moves the sign of q onto s (zero where q is zero), so |q| as unsigned bytes times the
  // result equals q × s; each int16 pair sum is at most 2 × 127 × 127 = 32258, under the 32767
  // saturation point, and the madd with ones widens pairs to int32.
  const __m256i pairs = _mm256_maddubs_epi16(q_abs, _mm256_sign_epi8(s, q));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, ones));
}

// Adds the two halves, then two horizontal adds leave the total in lane 0; integer sums are exact,
// so this order gives the same dot as the scalar loop.
KAVO_AVX2 inline std::int32_t reduce(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_hadd_epi32(x, x);
  x = _mm_hadd_epi32(x, x);
  return _mm_cvtsi128_si32(x);
}

template <bool kList>
KAVO_AVX2 void int8_scores(const Int8Rows& m, const Int8Query& q, std::size_t first, const std::uint32_t* rows,
                           std::size_t count, float* out) {
  const __m256i ones = _mm256_set1_epi16(1);
  const __m128 query_scale = _mm_set1_ps(q.scale);
  const __m128 denominator = _mm_set1_ps(16129.0f);
  // kList is a template constant, so each instance reads either the listed row numbers or first +
  // j with no runtime branch.
  auto row_of = [&](std::size_t j) __attribute__((always_inline)) { return kList ? rows[j] : first + j; };
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const std::size_t r0 = row_of(j), r1 = row_of(j + 1), r2 = row_of(j + 2), r3 = row_of(j + 3);
    const std::int8_t* p0 = m.codes + r0 * m.stride;
    const std::int8_t* p1 = m.codes + r1 * m.stride;
    const std::int8_t* p2 = m.codes + r2 * m.stride;
    const std::int8_t* p3 = m.codes + r3 * m.stride;
    // Prefetching eight entries ahead needs rows[j + 8 .. j + 11] to exist; with count 14 the
    // group at j = 0 prefetches rows[8..11] and the group at j = 4 prefetches nothing.
    const bool ahead_rows = kList && j + 12 <= count;
    const std::int8_t* ahead[4] = {p0, p1, p2, p3};
    if (ahead_rows) {
      for (int r = 0; r < 4; ++r) ahead[r] = m.codes + static_cast<std::size_t>(rows[j + 8 + r]) * m.stride;
    }
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    // The loop covers the whole stride; the padding past dimension is zero in query and rows, so
    // it adds nothing to the dot.
    for (std::size_t k = 0; k < m.stride; k += kStep) {
      const __m256i qv = _mm256_load_si256(reinterpret_cast<const __m256i*>(q.codes + k));
      const __m256i qa = _mm256_abs_epi8(qv);
      // kStep is 32, so testing k % 64 gives one prefetch per 64-byte line of each row, every
      // second step.
      if (!kList && k % 64 == 0) {
        // Contiguous rows: fetch the lines kPrefetchBytes ahead of each of the four.
        _mm_prefetch(reinterpret_cast<const char*>(p0 + k) + kPrefetchBytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p1 + k) + kPrefetchBytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p2 + k) + kPrefetchBytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p3 + k) + kPrefetchBytes, _MM_HINT_T0);
      }
      if (kList && ahead_rows && k % 64 == 0) {
        // Listed rows: fetch the rows eight entries ahead, a line of each per step.
        _mm_prefetch(reinterpret_cast<const char*>(ahead[0] + k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead[1] + k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead[2] + k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead[3] + k), _MM_HINT_T0);
      }
      a0 = dot_step(a0, p0 + k, qv, qa, ones);
      a1 = dot_step(a1, p1 + k, qv, qa, ones);
      a2 = dot_step(a2, p2 + k, qv, qa, ones);
      a3 = dot_step(a3, p3 + k, qv, qa, ones);
    }
    // Within each 128-bit half the two rounds of hadd leave lane r holding part of row r's sum;
    // adding the halves gives the four full dots in row order.
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
    const __m128i dots = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    // Range rows are consecutive, so their scales are too and load as one unaligned vector; listed
    // rows are gathered one by one.
    const __m128 scales =
        kList ? _mm_setr_ps(m.scales[r0], m.scales[r1], m.scales[r2], m.scales[r3]) : _mm_loadu_ps(m.scales + r0);
    // Same order as int8_score, (query scale × row scale) / 16129 then × float(dot), each a
    // rounded single-precision step, so the four scores match the scalar kernels bit for bit.
    const __m128 factor = _mm_div_ps(_mm_mul_ps(query_scale, scales), denominator);
    _mm_storeu_ps(out + j, _mm_mul_ps(factor, _mm_cvtepi32_ps(dots)));
  }
  // Up to three leftover rows take one accumulator each and go through the shared int8_score.
  for (; j < count; ++j) {
    const std::size_t r = row_of(j);
    const std::int8_t* p = m.codes + r * m.stride;
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t k = 0; k < m.stride; k += kStep) {
      const __m256i qv = _mm256_load_si256(reinterpret_cast<const __m256i*>(q.codes + k));
      acc = dot_step(acc, p + k, qv, _mm256_abs_epi8(qv), ones);
    }
    out[j] = int8_score(q.scale, m.scales[r], reduce(acc));
  }
}

KAVO_AVX2 inline __m256 lanes8(const std::uint16_t* p) {
  // F16C turns eight binary16 values into binary32, which is exact; the aligned load needs them on
  // a 16-byte boundary.
  return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

template <bool kList>
KAVO_AVX2 void f16_scores(const F16Blocks& m, const float* query, std::size_t first, const std::uint32_t* blocks,
                          std::size_t count, float* out) {
  const std::size_t block_size = m.dimension * kF16BlockLanes;
  auto block_of = [&](std::size_t j) __attribute__((always_inline)) { return kList ? blocks[j] : first + j; };
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const std::uint16_t* b0 = m.lanes + block_of(j) * block_size;
    const std::uint16_t* b1 = m.lanes + block_of(j + 1) * block_size;
    const std::uint16_t* b2 = m.lanes + block_of(j + 2) * block_size;
    const std::uint16_t* b3 = m.lanes + block_of(j + 3) * block_size;
    // Two registers per block (lanes 0 to 7 and 8 to 15) for four blocks gives eight independent
    // sums; starting at -0.0 like the scalar sum keeps a sum of only -0.0 products negative, which
    // a +0.0 start would make positive.
    __m256 s0 = _mm256_set1_ps(-0.0f), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    for (std::size_t i = 0; i < m.dimension; ++i) {
      const __m256 qi = _mm256_set1_ps(query[i]);
      const std::size_t o = i * kF16BlockLanes;
      if (i % 2 == 0) {
        // Each step reads 32 bytes of each block: one line every second step.
        _mm_prefetch(reinterpret_cast<const char*>(b0 + o) + kF16PrefetchBytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b1 + o) + kF16PrefetchBytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b2 + o) + kF16PrefetchBytes, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b3 + o) + kF16PrefetchBytes, _MM_HINT_T0);
      }
      // Multiply and add stay separate and each is rounded, as the score rule requires; the target
      // lists no FMA, so they cannot be fused.
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(qi, lanes8(b0 + o)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(qi, lanes8(b0 + o + 8)));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(qi, lanes8(b1 + o)));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(qi, lanes8(b1 + o + 8)));
      s4 = _mm256_add_ps(s4, _mm256_mul_ps(qi, lanes8(b2 + o)));
      s5 = _mm256_add_ps(s5, _mm256_mul_ps(qi, lanes8(b2 + o + 8)));
      s6 = _mm256_add_ps(s6, _mm256_mul_ps(qi, lanes8(b3 + o)));
      s7 = _mm256_add_ps(s7, _mm256_mul_ps(qi, lanes8(b3 + o + 8)));
    }
    // Block j + t writes its sixteen lanes to out[16 × (j + t)] onward, lanes 0 to 7 then 8 to 15.
    float* o = out + j * kF16BlockLanes;
    _mm256_storeu_ps(o, s0);
    _mm256_storeu_ps(o + 8, s1);
    _mm256_storeu_ps(o + 16, s2);
    _mm256_storeu_ps(o + 24, s3);
    _mm256_storeu_ps(o + 32, s4);
    _mm256_storeu_ps(o + 40, s5);
    _mm256_storeu_ps(o + 48, s6);
    _mm256_storeu_ps(o + 56, s7);
  }
  // Fewer than four leftover blocks go one at a time with the same per-lane order of operations.
  for (; j < count; ++j) {
    const std::uint16_t* b = m.lanes + block_of(j) * block_size;
    __m256 s0 = _mm256_set1_ps(-0.0f), s1 = s0;
    for (std::size_t i = 0; i < m.dimension; ++i) {
      const __m256 qi = _mm256_set1_ps(query[i]);
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(qi, lanes8(b + i * kF16BlockLanes)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(qi, lanes8(b + i * kF16BlockLanes + 8)));
    }
    _mm256_storeu_ps(out + j * kF16BlockLanes, s0);
    _mm256_storeu_ps(out + j * kF16BlockLanes + 8, s1);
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

// Built on the first call and shared afterwards; score_kernels returns it only after checking for
// AVX2 and F16C.
const ScoreKernels& avx2_score_kernels() {
  static const ScoreKernels kernels{Isa::avx2, int8_range, int8_list, f16_range, f16_list};
  return kernels;
}

}  // namespace kavo::retrieval
