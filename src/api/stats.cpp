#include "api/stats.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <kjson/utf8.h>

namespace kavo::api::stats {
namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The n-th (from 0) blank-separated field, if the text has that many.
std::optional<std::string_view> field(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t index = 0;; ++index) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size()) return std::nullopt;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (index == n) return text.substr(start, i - start);
  }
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
  if (!kjson::is_valid_utf8(statm)) return 0;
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
