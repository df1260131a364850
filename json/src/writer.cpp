/*
 * Serialises nlohmann::json values as compact JSON appended to a caller's string. Strings pass
 * through one scanner that copies unescaped runs in bulk, escapes quotes, backslashes and control
 * bytes through a compile-time table, and replaces bytes that fail the UTF-8 length check. A
 * nested mode writes the literal already escaped for embedding inside another JSON string.
 * ObjectWriter::key writes comma-separated keys and leaves the caller to write each value.
 */
#include "kjson/writer.h"

#include <cstring>

#include "kbase/utf8.h"

namespace kjson {

namespace {

constexpr char hex_lower[] = "0123456789abcdef";

// 0: written as is; otherwise the letter after the backslash ('u' for \u00XX).
constexpr unsigned char escape_of(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return c < 0x20 ? 'u' : 0;
  }
}

// Built at compile time so the loop does one lookup per ASCII byte; e['\n'] is 'n', e[0x01] is 'u'
// and e['a'] is 0.
struct EscapeTable {
  unsigned char e[256];
  constexpr EscapeTable() : e{} {
    for (int c = 0; c < 256; ++c) e[c] = escape_of(static_cast<unsigned char>(c));
  }
};
constexpr EscapeTable escapes;

void write_value(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    // A discarded value is written as null so the output stays valid JSON.
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_unsigned: append_unsigned(out, v.get<std::uint64_t>()); return;
    case T::number_integer: append_integer(out, v.get<std::int64_t>()); return;
    case T::number_float: append_double(out, v.get<double>()); return;
    case T::string: write_string(out, v.get_ref<const std::string&>()); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write_value(out, e);
      }
      out += '}';
      return;
    }
    case T::binary: {
      out += '[';
      bool first = true;
      // Binary data has no JSON form, so it becomes an array of its bytes as unsigned numbers.
      for (std::uint8_t b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        append_unsigned(out, b);
      }
      out += ']';
      return;
    }
  }
}

// The string literal of `text`; `nested` writes it as it reads once more inside a JSON string
// (quotes as \", every escape's backslash as \\ and a \" or \\ escape's second character escaped
// again), so that an indented text can go into a reply without a second pass over it.
template <bool nested>
void write_string_as(std::string& out, std::string_view text) {
  constexpr std::string_view quote = nested ? "\\\"" : "\"";
  out += quote;
  const char* p = text.data();
  const std::size_t n = text.size();
  // run marks the first byte not yet copied; plain stretches are appended in one call when an
  // escape, a bad byte or the end is reached.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      unsigned char e = escapes.e[c];
      if (e == 0) {
        ++i;
        continue;
      }
      out.append(p + run, i - run);
      char escaped[8];
      std::size_t len = 0;
      escaped[len++] = '\\';
      if constexpr (nested) {
        escaped[len++] = '\\';
        // In nested mode a quote becomes \\\" and a newline becomes \\n, so each reads as \" and
        // \n once the outer string is unescaped.
        if (e == '"' || e == '\\') escaped[len++] = '\\';
      }
      escaped[len++] = static_cast<char>(e);
      if (e == 'u') {
        escaped[len++] = '0';
        escaped[len++] = '0';
        escaped[len++] = hex_lower[c >> 4];
        escaped[len++] = hex_lower[c & 0xF];
      }
      out.append(escaped, len);
      run = ++i;
      continue;
    }
    std::size_t len = kbase::utf8::multibyte_length(p + i, n - i);
    // On a zero length only this one byte is replaced with U+FFFD, and scanning resumes at the
    // next byte.
    if (len == 0) {
      out.append(p + run, i - run);
      out += "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    i += len;
  }
  // Flushes the last run; for text with no escapes this is the whole input in one append.
  out.append(p + run, n - run);
  out += quote;
}

}  // namespace

void write_string(std::string& out, std::string_view text) { write_string_as<false>(out, text); }

void write_string_nested(std::string& out, std::string_view text) { write_string_as<true>(out, text); }

void write(std::string& out, const nlohmann::json& value) { write_value(out, value); }

std::string to_string(const nlohmann::json& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value);
  return out;
}

std::string& ObjectWriter::key(std::string_view key) {
  // first_ makes the first key skip the comma; the returned string lets the caller write the value
  // straight after the colon.
  if (!first_) out_->push_back(',');
  first_ = false;
  write_string(*out_, key);
  out_->push_back(':');
  return *out_;
}

}  // namespace kjson
