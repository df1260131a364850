/*
 * Builds decoding, validation and lossy repair on sequence_at: each walks the bytes one sequence
 * at a time and advances by that sequence's length whether it is valid or not, so each maximal
 * invalid prefix is consumed once. validate stops at the first failure, and is_valid only asks
 * whether there is one.
 */
#include "kbase/utf8.h"

namespace kbase::utf8 {

std::optional<char32_t> next(std::string_view text, std::size_t& pos) {
  const Sequence s = sequence_at(text, pos);
  const std::size_t start = pos;
  // pos moves on even when the sequence is invalid, so a loop over next always makes progress.
  pos += s.length;
  if (!s.valid) return std::nullopt;
  return decode(text.data() + start, s.length);
}

std::string Error::message() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

bool is_valid(std::string_view bytes) { return !validate(bytes); }

std::optional<Error> validate(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence s = sequence_at(bytes, i);
    // A truncated sequence leaves error_len empty, which switches message() to the incomplete
    // form.
    if (!s.valid) return Error{i, s.truncated ? std::nullopt : std::optional<std::size_t>(s.length)};
    i += s.length;
  }
  return std::nullopt;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence s = sequence_at(bytes, i);
    if (s.valid) {
      out.append(bytes.substr(i, s.length));
    } else {
      // The UTF-8 bytes of U+FFFD, one per maximal invalid prefix: for E2 82 41, the E2 82 becomes
      // one U+FFFD and 41 is kept.
      out.append("\xEF\xBF\xBD");
    }
    i += s.length;
  }
  return out;
}

// The branch follows the code point's range: U+00E9 is below 0x800, so it becomes C3 A9.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kbase::utf8
