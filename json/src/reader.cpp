/*
 * Reads JSON text in one pass over a string_view with a single cursor, pos_. value_impl dispatches
 * on the first byte and, through array_impl and object_impl, either builds an nlohmann::json
 * (Build true) or only checks the text (Build false). The public building blocks let typed readers
 * walk the same text themselves, sharing the depth counter, the path segment stack and the last
 * key span. Every fault goes through fail_at, which works out line and column from an offset and
 * records the current path. Only the first fault is kept.
 */
#include "kjson/reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kjson/quote.h"
#include "unexpected.h"
#include "kbase/utf8.h"

namespace kjson {

namespace {

// Segment kinds: an array index; a key whose raw text equals its value; and a key with escapes,
// which must be decoded again when the path is printed.
constexpr std::uint8_t seg_index = 0;
constexpr std::uint8_t seg_key = 1;
constexpr std::uint8_t seg_key_escaped = 2;

constexpr const char* eof_value = "EOF while parsing a value";
constexpr const char* eof_list = "EOF while parsing a list";
constexpr const char* eof_object = "EOF while parsing an object";
constexpr const char* eof_string = "EOF while parsing a string";

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// True when one of the eight bytes ends a plain string run: '"', '\\', a control character or a
// byte of a multi-byte UTF-8 sequence. False positives are harmless (the byte loop decides).
inline bool has_string_special(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  // has_zero sets the high bit of each zero byte. XOR with a byte repeated eight times turns
  // matching bytes into zeros, so quote and backslash become zero tests.
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & high; };
  std::uint64_t quote = has_zero(w ^ (ones * '"'));
  std::uint64_t backslash = has_zero(w ^ (ones * '\\'));
  // Subtracting 0x20 from every byte borrows into the high bit of bytes below 0x20. Bytes with
  // their own high bit set are caught by w & high instead.
  std::uint64_t control = (w - ones * 0x20) & ~w & high;
  return (quote | backslash | control | (w & high)) != 0;
}

}  // namespace

TextReader::TextReader(std::string_view text, ParseOptions options)
    : text_(text), track_path_(options.track_path), trailing_(options.trailing) {}

// ---------------------------------------------------------------- faults and positions

bool TextReader::fail_at(ErrorKind kind, std::string message, std::size_t offset) {
  // Only the first fault is recorded. A later call, such as a typed reader reporting after a
  // failed building block, returns false and keeps the earlier message and position.
  if (failed_) return false;
  std::size_t line = 1, column = 0;
  // Offsets past the end are clamped, so a fault at the end of the text is placed after its last
  // byte.
  const std::size_t end = std::min(offset, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  failed_ = true;
  error_ = Error(kind, std::move(message), path_text(), line, column);
  return false;
}

// pos_ counts the bytes consumed, so the column is that of the last consumed byte.
bool TextReader::fail_here(ErrorKind kind, std::string message) { return fail_at(kind, std::move(message), pos_); }

// Adding one makes the column name the next byte itself, as if it had been consumed. At the end of
// the text, the offset stays at the text size.
bool TextReader::fail_peek(ErrorKind kind, std::string message) {
  return fail_at(kind, std::move(message), std::min(text_.size(), pos_ + 1));
}

// Builds the prefix of a fault message: indices as [n], keys joined by dots. Segments for params,
// items, index 2 and name give "params.items[2].name".
std::string TextReader::path_text() const {
  std::string path;
  bool first = true;
  for (const Segment& s : segments_) {
    if (s.kind == seg_index) {
      path += '[';
      append_unsigned(path, s.a);
      path += ']';
    } else {
      if (!first) path += '.';
      if (s.kind == seg_key) {
        path.append(text_.substr(s.a, s.b - s.a));
      } else {
        // Decode the escapes again; the key was read once already, so it is valid.
        TextReader again(text_.substr(s.a - 1, s.b - s.a + 2));
        again.pos_ = 1;
        std::string key;
        Span span;
        again.scan_string(&key, false, span);
        path += key;
      }
    }
    first = false;
  }
  return path;
}

void TextReader::push_member() {
  // Segments hold offsets into the text, so no key is copied unless a fault asks for the path.
  // With track_path off, nothing is pushed, and pop_segment matches that.
  if (track_path_) segments_.push_back({last_key_.begin, last_key_.end, last_key_.escaped ? seg_key_escaped : seg_key});
}

void TextReader::push_index(std::size_t index) {
  if (track_path_) segments_.push_back({index, 0, seg_index});
}

// ---------------------------------------------------------------- lexical pieces

int TextReader::skip_ws() {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    // Only the four JSON white-space bytes are skipped. The returned byte is not consumed.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++pos_;
  }
  return -1;
}

int TextReader::peek() { return skip_ws(); }

bool TextReader::enter() {
  // remaining_depth_ starts at max_depth + 1, so the 128th nested container brings it to zero.
  // Each successful enter is matched by leave when its container closes.
  if (--remaining_depth_ == 0) return fail_peek(ErrorKind::syntax, "recursion limit exceeded");
  return true;
}

// Matches the rest of a literal whose first byte was already consumed. "nul" at the end of the
// text reports EOF, and "nulx" reports "expected ident" at the x.
bool TextReader::ident(const char* rest) {
  for (; *rest; ++rest) {
    if (pos_ >= text_.size()) return fail_here(ErrorKind::syntax, eof_value);
    char c = text_[pos_++];
    if (c != *rest) return fail_here(ErrorKind::syntax, "expected ident");
  }
  return true;
}

// Reads exactly four hex digits of either case into out, so "00e9" gives 0xE9. A non-hex byte is
// consumed before the fault, so the column names it.
bool TextReader::scan_hex4(std::uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) return fail_here(ErrorKind::syntax, eof_string);
    unsigned char c = static_cast<unsigned char>(text_[pos_++]);
    std::uint32_t d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return fail_here(ErrorKind::syntax, "invalid escape");
    out = out * 16 + d;
  }
  return true;
}

// pos_ is just past the backslash.
bool TextReader::scan_escape(std::string* out) {
  if (pos_ >= text_.size()) return fail_here(ErrorKind::syntax, eof_string);
  char c = text_[pos_++];
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      std::uint32_t cp;
      if (!scan_hex4(cp)) return false;
      // A low surrogate cannot appear on its own.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(ErrorKind::syntax, "lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ >= text_.size()) return fail_here(ErrorKind::syntax, eof_string);
        if (text_[pos_] != '\\') {
          // The wrong byte is consumed first, so the reported column is that byte's.
          ++pos_;
          return fail_here(ErrorKind::syntax, "unexpected end of hex escape");
        }
        ++pos_;
        if (pos_ >= text_.size()) return fail_here(ErrorKind::syntax, eof_string);
        if (text_[pos_] != 'u') {
          ++pos_;
          return fail_here(ErrorKind::syntax, "unexpected end of hex escape");
        }
        ++pos_;
        std::uint32_t low;
        if (!scan_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_here(ErrorKind::syntax, "lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      // out is null when the string is only being checked, so the code point is validated but not
      // stored.
      if (out) kbase::utf8::append(*out, cp);
      return true;
    }
    default: return fail_here(ErrorKind::syntax, "invalid escape");
  }
  if (out) out->push_back(plain);
  return true;
}

// pos_ is just past the opening quote. The decoded text is appended to *out when out is given;
// with keep_raw an unescaped string is left in the text (span) and *out is not touched.
bool TextReader::scan_string(std::string* out, bool keep_raw, Span& span) {
  // Advances i over plain bytes, first by 16-byte SSE2 blocks, then by 8-byte words, then byte by
  // byte, and stops at a quote, a backslash, a control byte or a non-ASCII byte. Each plain run
  // from run to i is appended in one piece.
  const char* const base = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  std::size_t run = pos_;
  std::size_t i = pos_;
  bool escaped = false;
  for (;;) {
#if defined(__SSE2__)
    // 16 bytes at a time: the first '"', '\\', control byte or non-ASCII byte ends the run.
    // A signed compare against 0x20 catches both bytes below 0x20 and bytes from 0x80.
    {
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i space = _mm_set1_epi8(0x20);
      while (i + 16 <= n) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmplt_epi8(v, space));
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
          // The lowest set bit of the mask is the first hit within the block.
          i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
          break;
        }
        i += 16;
      }
    }
#endif
    // The word loop also covers the tail shorter than 16 bytes, and all of the text when SSE2 is
    // absent.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, base + i, 8);
      if (has_string_special(w)) break;
      i += 8;
    }
    unsigned char c = 0;
    while (i < n) {
      c = static_cast<unsigned char>(base[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    // An unterminated string reports EOF at the end of the text.
    if (i >= n) {
      pos_ = n;
      return fail_here(ErrorKind::syntax, eof_string);
    }
    if (c == '"') {
      // With keep_raw and no escapes, the caller takes the key from the span, so nothing is
      // copied.
      if (out && (escaped || !keep_raw)) out->append(base + run, i - run);
      // The span covers the content between the quotes and records whether any escape occurred.
      // next_key and path_text depend on it.
      span = {start, i, escaped};
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') {
      // The reserve is done only at the first escape. The look-ahead steps over each backslash
      // pair, so an escaped quote does not end it early; j may pass n by one, hence the min.
      if (out && !escaped) {
        // Decoding only shrinks the text: reserve up to the closing quote once rather
        // than growing piece by piece.
        std::size_t j = i;
        while (j < n && base[j] != '"') j += base[j] == '\\' ? 2 : 1;
        out->reserve(out->size() + (std::min(j, n) - run));
      }
      if (out) out->append(base + run, i - run);
      escaped = true;
      pos_ = i + 1;
      if (!scan_escape(out)) return false;
      // After an escape, a new plain run starts at the cursor.
      i = run = pos_;
      continue;
    }
    if (c < 0x20) {
      pos_ = i + 1;
      return fail_here(ErrorKind::syntax, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A non-ASCII byte must begin one whole UTF-8 sequence. The sequence stays in the current run
    // and is copied with it later.
    std::size_t len = kbase::utf8::multibyte_length(base + i, n - i);
    if (len == 0) {
      pos_ = i + 1;
      return fail_here(ErrorKind::syntax, "invalid unicode code point");
    }
    i += len;
  }
}

// pos_ is at the first digit; `start` is where the token began (at its '-').
bool TextReader::scan_number(bool negative, std::size_t start, Number& out) {
  // Accumulates the integer digits into 64 bits. A fraction, an exponent or a value too large for
  // 64 bits hands the token to scan_float; the sign is applied at the end.
  const char* const base = text_.data();
  const std::size_t n = text_.size();
  if (pos_ >= n) return fail_here(ErrorKind::syntax, eof_value);
  unsigned char c = static_cast<unsigned char>(base[pos_++]);
  std::uint64_t sig;
  if (c == '0') {
    // A leading zero cannot be followed by another digit, so "01" fails at the 1.
    if (pos_ < n && is_digit(static_cast<unsigned char>(base[pos_])))
      return fail_peek(ErrorKind::syntax, "invalid number");
    sig = 0;
  } else if (c >= '1' && c <= '9') {
    sig = c - '0';
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    while (pos_ < n && is_digit(static_cast<unsigned char>(base[pos_]))) {
      unsigned d = static_cast<unsigned char>(base[pos_]) - '0';
      // The overflow test runs before multiplying. Max is 18446744073709551615, so at sig = max /
      // 10 any digit above 5 overflows, and "18446744073709551616" is read as a double.
      if (sig >= max / 10 && (sig > max / 10 || d > max % 10)) {
        // Too long for 64 bits: read as a double.
        while (pos_ < n && is_digit(static_cast<unsigned char>(base[pos_]))) ++pos_;
        // scan_float parses again from start, which includes the '-' and every digit.
        return scan_float(start, out);
      }
      sig = sig * 10 + d;
      ++pos_;
    }
  } else {
    return fail_here(ErrorKind::syntax, "invalid number");
  }
  // An integer part followed by '.', 'e' or 'E' is read as a double from start.
  if (pos_ < n && (base[pos_] == '.' || base[pos_] == 'e' || base[pos_] == 'E')) return scan_float(start, out);
  if (!negative) {
    out = Number::of_unsigned(sig);
  } else if (sig == 0) {
    out = Number::of_float(-0.0);  // "-0" has no integer form
  } else if (sig <= (std::uint64_t{1} << 63)) {
    out = Number::of_signed(static_cast<std::int64_t>(0 - sig));
  } else {
    // Larger negative magnitudes fit only as a double.
    out = Number::of_float(-static_cast<double>(sig));
  }
  return true;
}

// pos_ is after the integer digits, at an optional fraction and exponent.
bool TextReader::scan_float(std::size_t start, Number& out) {
  const char* const base = text_.data();
  const std::size_t n = text_.size();
  if (pos_ < n && base[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) return fail_peek(ErrorKind::syntax, eof_value);
    // At least one digit must follow the point, so "1." and "1.e5" fail.
    if (!is_digit(static_cast<unsigned char>(base[pos_]))) return fail_peek(ErrorKind::syntax, "invalid number");
    while (pos_ < n && is_digit(static_cast<unsigned char>(base[pos_]))) ++pos_;
  }
  if (pos_ < n && (base[pos_] == 'e' || base[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (base[pos_] == '+' || base[pos_] == '-')) ++pos_;
    if (pos_ >= n) return fail_here(ErrorKind::syntax, eof_value);
    // At least one exponent digit must follow the optional sign.
    if (!is_digit(static_cast<unsigned char>(base[pos_++]))) return fail_here(ErrorKind::syntax, "invalid number");
    while (pos_ < n && is_digit(static_cast<unsigned char>(base[pos_]))) ++pos_;
  }
  double value = 0;
  // The token, sign included, goes to from_chars. If the result is out of range or the parse stops
  // early, strtod reads it again; its infinity on overflow is caught by the finiteness check
  // below.
  auto [ptr, ec] = std::from_chars(base + start, base + pos_, value);
  if (ec == std::errc::result_out_of_range || ptr != base + pos_) {
    // Underflow reads as zero (or the nearest subnormal); overflow is a fault.
    std::string token(base + start, pos_ - start);
    value = std::strtod(token.c_str(), nullptr);
  }
  if (!std::isfinite(value)) return fail_here(ErrorKind::syntax, "number out of range");
  out = Number::of_float(value);
  return true;
}

// ---------------------------------------------------------------- arrays and objects

int TextReader::has_next_element(bool& first) {
  // first skips the comma check for the first element. After a comma, a ']' or the end of the text
  // is a fault. A ']' is left unconsumed for the caller to take.
  int c = skip_ws();
  if (c < 0) {
    fail_peek(ErrorKind::syntax, eof_list);
    return -1;
  }
  if (c == ']') return 0;
  if (first) {
    first = false;
    return 1;
  }
  if (c != ',') {
    fail_peek(ErrorKind::syntax, "expected `,` or `]`");
    return -1;
  }
  ++pos_;
  c = skip_ws();
  if (c == ']') {
    fail_peek(ErrorKind::syntax, "trailing comma");
    return -1;
  }
  if (c < 0) {
    fail_peek(ErrorKind::syntax, eof_value);
    return -1;
  }
  return 1;
}

// Like has_next_element, but each member must start with a quote. On 1, the cursor is left on that
// quote.
int TextReader::has_next_key(bool& first) {
  int c = skip_ws();
  if (c < 0) {
    fail_peek(ErrorKind::syntax, eof_object);
    return -1;
  }
  if (c == '}') return 0;
  if (first) {
    first = false;
    if (c == '"') return 1;
    fail_peek(ErrorKind::syntax, "key must be a string");
    return -1;
  }
  if (c != ',') {
    fail_peek(ErrorKind::syntax, "expected `,` or `}`");
    return -1;
  }
  ++pos_;
  c = skip_ws();
  if (c == '"') return 1;
  if (c == '}')
    fail_peek(ErrorKind::syntax, "trailing comma");
  else if (c < 0)
    fail_peek(ErrorKind::syntax, eof_value);
  else
    fail_peek(ErrorKind::syntax, "key must be a string");
  return -1;
}

// The end of the text here is reported as an unfinished object.
bool TextReader::colon() {
  int c = skip_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0) return fail_peek(ErrorKind::syntax, eof_object);
  return fail_peek(ErrorKind::syntax, "expected `:`");
}

template <bool Build>
bool TextReader::array_impl(nlohmann::json* out) {
  if (!enter()) return false;
  ++pos_;
  // Elements gather on a stack shared by all arrays being read and move into an array of
  // the exact size at the end: one allocation per array instead of one per growth step.
  const std::size_t base = elements_.size();
  bool first = true;
  for (std::size_t index = 0;; ++index) {
    int h = has_next_element(first);
    if (h < 0) return false;
    if (h == 0) break;
    // The index segment is pushed before the element is read, so a fault inside it is prefixed
    // with "[index]".
    push_index(index);
    if constexpr (Build) {
      nlohmann::json element;
      if (!value_impl<Build>(&element)) return false;
      elements_.push_back(std::move(element));
    } else {
      if (!value_impl<Build>(nullptr)) return false;
    }
    pop_segment();
  }
  if constexpr (Build) {
    *out = nlohmann::json::array_t(std::make_move_iterator(elements_.begin() + base),
                                   std::make_move_iterator(elements_.end()));
    // Shrinking back to base returns the stack to the state the enclosing array left it in.
    elements_.resize(base);
  }
  ++pos_;  // the ']' that has_next_element saw
  leave();
  return true;
}

template <bool Build>
bool TextReader::object_impl(nlohmann::json* out) {
  if (!enter()) return false;
  ++pos_;
  nlohmann::json::object_t* object = nullptr;
  if constexpr (Build) {
    *out = nlohmann::json::object();
    // Members go straight into the object's map, which keeps keys sorted as they are inserted.
    object = out->get_ptr<nlohmann::json::object_t*>();
  }
  bool first = true;
  for (;;) {
    int h = has_next_key(first);
    if (h < 0) return false;
    if (h == 0) break;
    ++pos_;  // opening quote
    std::string key;
    // The key is decoded only when building. Skipping just checks it and records its span in
    // last_key_, which push_member then uses.
    if (!scan_string(Build ? &key : nullptr, false, last_key_)) return false;
    if (!colon()) return false;
    push_member();
    nlohmann::json* slot = nullptr;
    if constexpr (Build) {
      auto [it, inserted] = object->try_emplace(std::move(key));
      // The earlier value is cleared, so the new one is read into the same slot.
      if (!inserted) it->second = nullptr;  // the later of two equal keys wins
      slot = &it->second;
    }
    if (!value_impl<Build>(slot)) return false;
    pop_segment();
  }
  ++pos_;  // the '}' that has_next_key saw
  leave();
  return true;
}

template <bool Build>
bool TextReader::value_impl(nlohmann::json* out) {
  int c = skip_ws();
  switch (c) {
    // The end of the text where a value should start.
    case -1: return fail_peek(ErrorKind::syntax, eof_value);
    case 'n':
      ++pos_;
      if (!ident("ull")) return false;
      if constexpr (Build) *out = nullptr;
      return true;
    case 't':
      ++pos_;
      if (!ident("rue")) return false;
      if constexpr (Build) *out = true;
      return true;
    case 'f':
      ++pos_;
      if (!ident("alse")) return false;
      if constexpr (Build) *out = false;
      return true;
    case '"': {
      ++pos_;
      Span span;
      if constexpr (Build) {
        *out = nlohmann::json::string_t();
        return scan_string(out->get_ptr<nlohmann::json::string_t*>(), false, span);
      } else {
        return scan_string(nullptr, false, span);
      }
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      std::size_t start = pos_;
      if (c == '-') ++pos_;
      Number num;
      // The number kinds map onto the matching json types: 5 is stored unsigned, -5 signed, and
      // 1.5, -0 or out-of-range integers as floating.
      if (!scan_number(c == '-', start, num)) return false;
      if constexpr (Build) {
        switch (num.kind) {
          case Number::Kind::unsigned_integer: *out = num.u; break;
          case Number::Kind::signed_integer: *out = num.i; break;
          case Number::Kind::floating: *out = num.f; break;
        }
      }
      return true;
    }
    case '[': return array_impl<Build>(out);
    case '{': return object_impl<Build>(out);
    // Any other byte cannot start a value; the column names that byte.
    default: return fail_peek(ErrorKind::syntax, "expected value");
  }
}

bool TextReader::read_value(nlohmann::json& out) { return value_impl<true>(&out); }

bool TextReader::skip_value() { return value_impl<false>(nullptr); }

bool TextReader::finish() {
  // A reader that has already failed never reports success here.
  if (failed_) return false;
  if (trailing_ == Trailing::ignore) return true;
  // skip_ws returns a byte whenever anything other than white space remains.
  if (skip_ws() >= 0) return fail_peek(ErrorKind::syntax, "trailing characters");
  return true;
}

// ---------------------------------------------------------------- typed-reader pieces

int TextReader::consume_null() {
  // Only 'n' is treated as null. On 0, nothing but white space has been consumed, so the caller
  // can still read the value as its own kind.
  int c = skip_ws();
  if (c < 0) {
    fail_peek(ErrorKind::syntax, eof_value);
    return -1;
  }
  if (c != 'n') return 0;
  ++pos_;
  return ident("ull") ? 1 : -1;
}

// Consumes the scalar at the cursor to name it in the message, as in "invalid type: boolean
// `true`, expected a string". A container is named by its first byte and is not read. A malformed
// scalar reports its syntax fault instead.
bool TextReader::invalid_type(std::string_view expected) {
  int c = skip_ws();
  std::string found;
  switch (c) {
    case -1: return fail_peek(ErrorKind::syntax, eof_value);
    case 'n':
      ++pos_;
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      scratch_.clear();
      Span span;
      if (!scan_string(&scratch_, false, span)) return false;
      found = unexpected_string(scratch_);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        std::size_t start = pos_;
        if (c == '-') ++pos_;
        Number num;
        if (!scan_number(c == '-', start, num)) return false;
        found = unexpected_number(num);
        break;
      }
      return fail_peek(ErrorKind::syntax, "expected value");
  }
  // The position is that of the last byte consumed, the end of the scalar just described.
  return fail_here(ErrorKind::shape, "invalid type: " + found + ", expected " + std::string(expected));
}

bool TextReader::invalid_type(const Number& found, std::string_view expected) {
  return fail_here(ErrorKind::shape,
                   "invalid type: " + unexpected_number(found) + ", expected " + std::string(expected));
}

bool TextReader::invalid_value(const Number& found, std::string_view expected) {
  return fail_here(ErrorKind::shape,
                   "invalid value: " + unexpected_number(found) + ", expected " + std::string(expected));
}

bool TextReader::read_string(std::string& out, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return fail_peek(ErrorKind::syntax, eof_value);
  if (c != '"') return invalid_type(expected);
  ++pos_;
  // out is cleared, so the decoded string replaces any earlier content.
  out.clear();
  Span span;
  return scan_string(&out, false, span);
}

bool TextReader::read_bool(bool& out, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return fail_peek(ErrorKind::syntax, eof_value);
  if (c == 't') {
    ++pos_;
    // out is set before the rest of the literal is checked. If the check fails, the reader has
    // failed, so the value is not used.
    out = true;
    return ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return ident("alse");
  }
  return invalid_type(expected);
}

bool TextReader::read_number(Number& out, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return fail_peek(ErrorKind::syntax, eof_value);
  if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
    std::size_t start = pos_;
    if (c == '-') ++pos_;
    // scan_number reads the whole token; the kinds it yields are the same ones that value_impl
    // stores.
    return scan_number(c == '-', start, out);
  }
  return invalid_type(expected);
}

bool TextReader::begin_seq(std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return fail_peek(ErrorKind::syntax, eof_value);
  if (c != '[') return invalid_type(expected);
  // begin_seq enters a depth level that end_seq leaves, so typed readers must pair them.
  if (!enter()) return false;
  ++pos_;
  return true;
}

int TextReader::next_element(bool& first) { return has_next_element(first); }

bool TextReader::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    ++pos_;
    leave();
    return true;
  }
  // A comma here means more elements follow than the reader took. A ']' after it is a trailing
  // comma; anything else is trailing characters.
  if (c == ',') {
    ++pos_;
    if (skip_ws() == ']') return fail_peek(ErrorKind::syntax, "trailing comma");
    return fail_peek(ErrorKind::syntax, "trailing characters");
  }
  if (c < 0) return fail_peek(ErrorKind::syntax, eof_list);
  return fail_peek(ErrorKind::syntax, "trailing characters");
}

bool TextReader::begin_map(std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return fail_peek(ErrorKind::syntax, eof_value);
  if (c != '{') return invalid_type(expected);
  if (!enter()) return false;
  ++pos_;
  return true;
}

// The key view points into the text when the key has no escapes, and into key_buf_ otherwise. That
// is why it is valid only until the next call.
int TextReader::next_key(bool& first, std::string_view& key) {
  int h = has_next_key(first);
  if (h <= 0) return h;
  ++pos_;
  key_buf_.clear();
  if (!scan_string(&key_buf_, true, last_key_)) return -1;
  key = last_key_.escaped ? std::string_view(key_buf_) : text_.substr(last_key_.begin, last_key_.end - last_key_.begin);
  return 1;
}

bool TextReader::end_map() {
  int c = skip_ws();
  if (c == '}') {
    ++pos_;
    leave();
    return true;
  }
  // Unlike end_seq, the comma is not consumed, so the position names the comma itself.
  if (c == ',') return fail_peek(ErrorKind::syntax, "trailing comma");
  if (c < 0) return fail_peek(ErrorKind::syntax, eof_object);
  return fail_peek(ErrorKind::syntax, "trailing characters");
}

int TextReader::begin_record(std::string_view expected, bool accept_array) {
  int c = skip_ws();
  if (c < 0) {
    fail_peek(ErrorKind::syntax, eof_value);
    return 0;
  }
  // The bracket is consumed first, so the fault is placed just after it.
  if (c == '[' && !accept_array) {
    ++pos_;
    fail_here(ErrorKind::shape, "invalid type: sequence, expected " + std::string(expected));
    return 0;
  }
  if (c != '[' && c != '{') {
    invalid_type(expected);
    return 0;
  }
  // Returns the opening byte so the caller knows whether to read the record as an array or an
  // object. The depth level is left by end_seq or end_map.
  if (!enter()) return 0;
  ++pos_;
  return c;
}

bool TextReader::seq_fault(std::string message) {
  // The closing bracket is consumed when it is next, so the fault is placed after the container,
  // where a record reader reports it.
  if (skip_ws() == ']') ++pos_;
  return fail_here(ErrorKind::shape, std::move(message));
}

bool TextReader::map_fault(std::string message) {
  // Same as seq_fault, for the closing brace of an object.
  if (skip_ws() == '}') ++pos_;
  return fail_here(ErrorKind::shape, std::move(message));
}

}  // namespace kjson
