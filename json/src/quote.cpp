#include "kjson/quote.h"

#include "kbase/utf8.h"

namespace kjson {

namespace {

constexpr char hex_lower[] = "0123456789abcdef";
constexpr char hex_upper[] = "0123456789ABCDEF";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_unicode_escape(std::string& out, char32_t c) {
  out += "\\u{";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = hex_lower[c & 0xF];
    c >>= 4;
  } while (c != 0);
  while (n > 0) out += digits[--n];
  out += '}';
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (is_control(c))
            append_unicode_escape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A length of 0 makes only the current byte get escaped, and scanning resumes at the next
    // byte.
    std::size_t len = kbase::utf8::multibyte_length(p + i, n - i);
    if (len == 0) {
      out += "\\x";
      out += hex_upper[c >> 4];
      out += hex_upper[c & 0xF];
      ++i;
      continue;
    }
    // The decode is needed only to spot C1 controls written as two bytes.
    char32_t cp = kbase::utf8::decode(p + i, len);
    if (is_control(cp))
      append_unicode_escape(out, cp);
    else
      out.append(p + i, len);
    i += len;
  }
  out += '"';
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

}  // namespace kjson
