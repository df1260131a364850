#pragma once
// Scoring kernels: the inner loops of a search, one set per instruction-set width, all
// giving the same bits as the scalar set.
//
// int8 rows: one row per entry, `stride` bytes (a multiple of kInt8RowAlign, zero-padded
// past `dimension`), plus one scale per entry. The score of a row is
//   (query.scale × scale) / 16129 × float(Σ query[i] × row[i])
// in single precision, in that order; the integer sum is exact and may be taken in any
// order.
//
// f16 blocks: kF16BlockLanes entries per block, component-major: component i of lane l of
// block b sits at lanes[(b × dimension + i) × kF16BlockLanes + l]. The score of a lane is
// the running binary32 sum, from -0.0, of float(query[i]) × float(lane[i]) for i in
// order, each product and sum rounded on its own. Kernels vectorise across the lanes of a
// block, never within one lane's sum.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kavo::retrieval {

enum class Isa : std::uint8_t { scalar, avx2, avx512 };

inline constexpr std::size_t kInt8RowAlign = 64;
inline constexpr std::size_t kF16BlockLanes = 16;
// How far ahead of its reads a scan over contiguous entries prefetches. The hardware
// streamer alone falls behind once a scan does real work per line.
inline constexpr std::size_t kPrefetchBytes = 16384;
// The same for each of the four block streams an f16 scan reads at once.
inline constexpr std::size_t kF16PrefetchBytes = 2048;

struct Int8Rows {
  const std::int8_t* codes;
  const float* scales;
  std::size_t stride;
  std::size_t dimension;
};

struct Int8Query {
  const std::int8_t* codes;  // `stride` bytes, zero-padded past the dimension
  float scale;
  std::int32_t code_sum;  // Σ codes, for kernels that bias the rows to unsigned bytes
};

struct F16Blocks {
  const std::uint16_t* lanes;
  std::size_t dimension;
};

struct ScoreKernels {
  Isa isa;
  // out[j] = score of row first + j, for j < count.
  void (*int8_range)(const Int8Rows&, const Int8Query&, std::size_t first, std::size_t count, float* out);
  // out[j] = score of row rows[j], for j < count.
  void (*int8_list)(const Int8Rows&, const Int8Query&, const std::uint32_t* rows, std::size_t count, float* out);
  // out[kF16BlockLanes × j + l] = score of lane l of block first + j.
  void (*f16_range)(const F16Blocks&, const float* query, std::size_t first, std::size_t count, float* out);
  // out[kF16BlockLanes × j + l] = score of lane l of block blocks[j].
  void (*f16_list)(const F16Blocks&, const float* query, const std::uint32_t* blocks, std::size_t count, float* out);
};

// The int8 score from its parts, in the order the score is defined.
inline float int8_score(float query_scale, float row_scale, std::int32_t dot) {
  return (query_scale * row_scale) / 16129.0f * static_cast<float>(dot);
}

std::string_view isa_name(Isa isa);
bool isa_supported(Isa isa);
std::vector<Isa> supported_isas();
// The widest supported set, decided once per process.
Isa best_isa();
// The kernels of a supported set.
const ScoreKernels& score_kernels(Isa isa);

// The sets themselves, one per file; only the supported ones may run.
const ScoreKernels& scalar_score_kernels();
const ScoreKernels& avx2_score_kernels();
const ScoreKernels& avx512_score_kernels();

}  // namespace kavo::retrieval
