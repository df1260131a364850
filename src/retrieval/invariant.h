#pragma once
// A broken internal invariant ends the process, in every build type.
#include <cstdio>
#include <cstdlib>

namespace kavo::retrieval {

[[noreturn]] inline void invariant_broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

}  // namespace kavo::retrieval

#define KAVO_INVARIANT(cond) \
  ((cond) ? static_cast<void>(0) : ::kavo::retrieval::invariant_broken(#cond, __FILE__, __LINE__))
