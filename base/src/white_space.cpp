/*
 * Tests the White_Space set by code point and trims it from both ends of a string, decoding
 * forward from the start and testing short suffixes at the end.
 */
#include "kbase/white_space.h"

#include "kbase/utf8.h"

namespace kbase {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    const auto c = utf8::next(text, pos);
    if (!c || !is_white_space(*c)) break;
    begin = pos;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The White_Space characters are at most three bytes long.
    std::size_t length = 0;
    // Tries suffixes of one to three bytes; one counts only if it decodes to a single character
    // that ends exactly at end.
    for (std::size_t n = 1; n <= 3 && n <= end - begin; ++n) {
      std::size_t pos = end - n;
      const auto c = utf8::next(text, pos);
      if (c && pos == end && is_white_space(*c)) {
        length = n;
        break;
      }
    }
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kbase
