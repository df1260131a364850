#pragma once
// UTF-8 as the system reads it: well-formed sequences only, so overlong forms, surrogates
// (U+D800-U+DFFF), code points past U+10FFFF and sequences cut short are all invalid.
//
// The sequence checks are inline: the JSON reader and writer call them per non-ASCII byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kbase::utf8 {

// What starts at one position of a byte string.
struct Sequence {
  // A valid sequence: its length, 1 to 4. An invalid one: the length of its maximal
  // invalid prefix (1 to 3), the bytes that lossy decoding replaces by one U+FFFD.
  std::size_t length;
  bool valid;
  // Invalid only because the bytes end inside a sequence that was well-formed so far.
  bool truncated;
};

// The sequence at bytes[pos]; pos < bytes.size().
inline Sequence sequence_at(std::string_view bytes, std::size_t pos) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[pos + k]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {1, true, false};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {1, false, false};  // a continuation byte, an overlong lead (C0, C1) or F5-FF
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (pos + k >= bytes.size()) return {k, false, true};
    const unsigned char b = at(k);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return {k, false, false};
  }
  return {need, true, false};
}

// The length (2 to 4) of the well-formed multi-byte sequence at p, or 0 when the bytes
// there are not one; p[0] >= 0x80 and avail >= 1.
inline std::size_t multibyte_length(const char* p, std::size_t avail) {
  const Sequence s = sequence_at(std::string_view(p, avail), 0);
  return s.valid ? s.length : 0;
}

// The code point of a valid sequence of `length` bytes at p.
inline char32_t decode(const char* p, std::size_t length) {
  const auto b = [p](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(p[k])); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Decodes the character at text[pos] and advances pos past it. An invalid sequence gives
// none and advances past its maximal invalid prefix.
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

bool is_valid(std::string_view bytes);

// Where a byte string stops being UTF-8.
struct Error {
  std::size_t valid_up_to;               // the length of the valid prefix
  std::optional<std::size_t> error_len;  // the invalid sequence's bytes; none when the text ends inside it

  // "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index 3".
  std::string message() const;
};

// None when bytes is UTF-8.
std::optional<Error> validate(std::string_view bytes);

// bytes with each maximal invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, char32_t code_point);

}  // namespace kbase::utf8
