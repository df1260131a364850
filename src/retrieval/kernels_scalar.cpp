// The reference kernels: the score rules written out plainly, one entry at a time.
#include "retrieval/half.h"
#include "retrieval/kernels.h"

namespace kavo::retrieval {

namespace {

float int8_row_score(const Int8Rows& m, const Int8Query& q, std::size_t row) {
  const std::int8_t* codes = m.codes + row * m.stride;
  std::int32_t dot = 0;
  // Only the first dimension bytes are read; the zero padding past them would add nothing, so this
  // sum equals the full-stride sums of the vector kernels.
  for (std::size_t i = 0; i < m.dimension; ++i) {
    dot += static_cast<std::int32_t>(q.codes[i]) * static_cast<std::int32_t>(codes[i]);
  }
  return int8_score(q.scale, m.scales[row], dot);
}

void f16_block_scores(const F16Blocks& m, const float* query, std::size_t block, float* out) {
  // Block b starts b × dimension × 16 halves in; lane l's component i sits at i × 16 + l.
  const std::uint16_t* lanes = m.lanes + block * m.dimension * kF16BlockLanes;
  for (std::size_t l = 0; l < kF16BlockLanes; ++l) {
    // Starting at -0.0 and rounding each product and each sum on its own is the per-lane rule the
    // vector kernels reproduce.
    float sum = -0.0f;
    for (std::size_t i = 0; i < m.dimension; ++i) {
      const float product = query[i] * half_to_float(lanes[i * kF16BlockLanes + l]);
      sum = sum + product;
    }
    out[l] = sum;
  }
}

void int8_range(const Int8Rows& m, const Int8Query& q, std::size_t first, std::size_t count, float* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = int8_row_score(m, q, first + j);
}

void int8_list(const Int8Rows& m, const Int8Query& q, const std::uint32_t* rows, std::size_t count, float* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = int8_row_score(m, q, rows[j]);
}

void f16_range(const F16Blocks& m, const float* query, std::size_t first, std::size_t count, float* out) {
  for (std::size_t j = 0; j < count; ++j) f16_block_scores(m, query, first + j, out + j * kF16BlockLanes);
}

void f16_list(const F16Blocks& m, const float* query, const std::uint32_t* blocks, std::size_t count, float* out) {
  for (std::size_t j = 0; j < count; ++j) f16_block_scores(m, query, blocks[j], out + j * kF16BlockLanes);
}

}  // namespace

const ScoreKernels& scalar_score_kernels() {
  // Built once; score_kernels hands it out for Isa::scalar, which is always supported.
  static const ScoreKernels kernels{Isa::scalar, int8_range, int8_list, f16_range, f16_list};
  return kernels;
}

}  // namespace kavo::retrieval
