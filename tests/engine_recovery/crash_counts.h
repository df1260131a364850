// How many crashes a harness runs: a few minutes' worth in CI, more with PELM_CRASH_LONG=1.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace pelm::test {

inline bool long_mode() {
  const char* value = std::getenv("PELM_CRASH_LONG");
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

inline std::uint64_t power_loss_target() { return long_mode() ? 10000 : 2000; }
inline std::uint64_t kill_target() { return long_mode() ? 1000 : 200; }

}  // namespace pelm::test
