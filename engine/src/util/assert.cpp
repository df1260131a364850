#include "util/assert.h"

#include <cstdio>
#include <cstdlib>

namespace pelm::util {

// Writes the message and source location to standard error, flushes it, then aborts, so the call
// never returns.
void fatal(const char* file, int line, std::string_view message) noexcept {
  std::fprintf(stderr, "pelm: fatal: %.*s (at %s:%d)\n", static_cast<int>(message.size()), message.data(), file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace pelm::util
