// Fatal assertions for broken internal invariants. A failed assertion prints its message on
// standard error and aborts the process; it never becomes an error value, and no lock is left
// behind in a "poisoned" state because nothing runs after it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace pelm::util {

[[noreturn]] void fatal(const char* file, int line, std::string_view message) noexcept;

}  // namespace pelm::util

// PELM_ASSERT(cond) or PELM_ASSERT(cond, "fmt {}", args...): aborts when cond is false.
#define PELM_ASSERT(cond, ...)                                                                                         \
  do {                                                                                                                 \
    if (!(cond)) [[unlikely]] {                                                                                        \
      ::pelm::util::fatal(__FILE__, __LINE__, ::pelm::util::detail::assert_message(#cond __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                                                                  \
  } while (false)

// PELM_FATAL("fmt {}", args...): an unconditional fatal failure.
#define PELM_FATAL(...) ::pelm::util::fatal(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

namespace pelm::util::detail {

inline std::string assert_message(const char* condition) { return fmt::format("assertion failed: {}", condition); }

template <class... Args>
std::string assert_message(const char* /*condition*/, fmt::format_string<Args...> format, Args&&... args) {
  return fmt::format(format, std::forward<Args>(args)...);
}

}  // namespace pelm::util::detail
