#include "api/stats.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <kbase/utf8.h>
#include <kbase/white_space.h>

namespace kavo::api::stats {
namespace {

// The n-th (from 0) field of valid UTF-8 text split at White_Space characters, if the
// text has that many.
std::optional<std::string_view> field(std::string_view text, std::size_t n) {
  constexpr std::size_t kOutside = std::string_view::npos;
  std::size_t index = 0;
  std::size_t start = kOutside;  // of the field being read
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto c = kbase::utf8::next(text, pos);
    const bool blank = c && kbase::is_white_space(*c);
    if (!blank && start == kOutside) start = at;
    if (blank && start != kOutside) {
      if (index == n) return text.substr(start, at - start);
      ++index;
      start = kOutside;
    }
  }
  if (start != kOutside && index == n) return text.substr(start);
  return std::nullopt;
}

// An optional '+' then one or more decimal digits, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

std::uint64_t resident_bytes_from_statm(std::string_view statm, std::uint64_t page_size) {
  if (!kbase::utf8::is_valid(statm)) return 0;
  const auto resident = field(statm, 1);
  if (!resident) return 0;
  const auto pages = parse_decimal(*resident);
  std::uint64_t bytes = 0;
  if (!pages || __builtin_mul_overflow(*pages, page_size, &bytes)) return 0;
  return bytes;
}

std::uint64_t get_process_memory() {
  std::ifstream file("/proc/self/statm", std::ios::binary);
  if (!file) return 0;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return 0;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return 0;
  return resident_bytes_from_statm(text, static_cast<std::uint64_t>(page_size));
}

}  // namespace kavo::api::stats
