/*
 * Maps each instruction-set level to a name, a processor support test and its kernel table.
 * best_isa caches the widest supported level on first use. score_kernels aborts in every build,
 * not only when asserts are on, rather than hand out a table the processor cannot run.
 */
#include "retrieval/kernels.h"

#include <cassert>
#include <cstdlib>

namespace kavo::retrieval {

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::scalar: return "scalar";
    case Isa::avx2: return "avx2";
    case Isa::avx512: return "avx512";
  }
  return "scalar";
}

bool isa_supported(Isa isa) {
  __builtin_cpu_init();
  switch (isa) {
    case Isa::scalar: return true;
    case Isa::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
    case Isa::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  }
  return false;
}

std::vector<Isa> supported_isas() {
  std::vector<Isa> out;
  for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
    if (isa_supported(isa)) out.push_back(isa);
  }
  return out;
}

Isa best_isa() {
  // supported_isas lists sets from narrowest to widest and always includes scalar, so back() is
  // the widest and never missing; the static runs the checks once per process.
  static const Isa best = supported_isas().back();
  return best;
}

const ScoreKernels& score_kernels(Isa isa) {
  if (!isa_supported(isa)) {
    assert(false && "kernel set not supported by this processor");
    std::abort();
  }
  switch (isa) {
    case Isa::avx2: return avx2_score_kernels();
    case Isa::avx512: return avx512_score_kernels();
    case Isa::scalar: break;
  }
  return scalar_score_kernels();
}

}  // namespace kavo::retrieval
