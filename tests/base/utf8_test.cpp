#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kbase/utf8.h"

namespace kbase::utf8 {
namespace {

// One sequence at the start of the bytes: what it decodes to, or how it is invalid.
TEST(Utf8, SequenceTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t length;                  // valid: the sequence; invalid: its maximal invalid prefix
    std::optional<char32_t> code_point;  // none: invalid
    bool truncated = false;
  };
  const Case cases[] = {
      // Every length, at both ends of its range.
      {"1 byte, lowest", std::string(1, '\0'), 1, U'\0'},
      {"1 byte, highest", "\x7F", 1, 0x7F},
      {"2 bytes, lowest", "\xC2\x80", 2, 0x80},
      {"2 bytes, highest", "\xDF\xBF", 2, 0x7FF},
      {"3 bytes, lowest", "\xE0\xA0\x80", 3, 0x800},
      {"3 bytes, before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"3 bytes, after the surrogates", "\xEE\x80\x80", 3, 0xE000},
      {"3 bytes, highest", "\xEF\xBF\xBF", 3, 0xFFFF},
      {"4 bytes, lowest", "\xF0\x90\x80\x80", 4, 0x10000},
      {"4 bytes, U+1F600", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"4 bytes, highest", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      // Overlong forms of every length.
      {"overlong 2 bytes (C0)", "\xC0\xAF", 1, std::nullopt},
      {"overlong 2 bytes (C1)", "\xC1\xBF", 1, std::nullopt},
      {"overlong 3 bytes", "\xE0\x9F\xBF", 1, std::nullopt},
      {"overlong 3 bytes of NUL", "\xE0\x80\x80", 1, std::nullopt},
      {"overlong 4 bytes", "\xF0\x8F\xBF\xBF", 1, std::nullopt},
      // Surrogates.
      {"first surrogate", "\xED\xA0\x80", 1, std::nullopt},
      {"last surrogate", "\xED\xBF\xBF", 1, std::nullopt},
      // Past U+10FFFF.
      {"U+110000", "\xF4\x90\x80\x80", 1, std::nullopt},
      {"F5 lead", "\xF5\x80\x80\x80", 1, std::nullopt},
      {"FF", "\xFF", 1, std::nullopt},
      // Stray and missing continuation bytes.
      {"lone continuation", "\x80", 1, std::nullopt},
      {"2-byte lead then ASCII",
       "\xC3"
       "A",
       1, std::nullopt},
      {"3-byte lead, one continuation, then ASCII",
       "\xE2\x82"
       "A",
       2, std::nullopt},
      {"4-byte lead, two continuations, then ASCII",
       "\xF0\x9F\x98"
       "A",
       3, std::nullopt},
      // Truncated by the end of the bytes.
      {"truncated 2 bytes", "\xC3", 1, std::nullopt, true},
      {"truncated 3 bytes after 1", "\xE2", 1, std::nullopt, true},
      {"truncated 3 bytes after 2", "\xE2\x82", 2, std::nullopt, true},
      {"truncated 4 bytes after 3", "\xF0\x9F\x98", 3, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sequence s = sequence_at(c.bytes, 0);
    EXPECT_EQ(s.valid, c.code_point.has_value());
    EXPECT_EQ(s.length, c.length);
    EXPECT_EQ(s.truncated, c.truncated);
    EXPECT_EQ(is_valid(c.bytes), c.code_point.has_value());

    std::size_t pos = 0;
    EXPECT_EQ(next(c.bytes, pos), c.code_point);
    EXPECT_EQ(pos, c.length);
    if (static_cast<unsigned char>(c.bytes[0]) >= 0x80) {
      EXPECT_EQ(multibyte_length(c.bytes.data(), c.bytes.size()), c.code_point ? c.length : 0);
    }
    if (c.code_point) {
      EXPECT_EQ(decode(c.bytes.data(), s.length), *c.code_point);
      std::string encoded;
      append(encoded, *c.code_point);
      EXPECT_EQ(encoded, c.bytes);
    }
  }
}

// A sequence is judged by its own bytes, not by what precedes it.
TEST(Utf8, SequencesInsideText) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  std::vector<char32_t> decoded;
  for (std::size_t pos = 0; pos < text.size();) decoded.push_back(*next(text, pos));
  EXPECT_EQ(decoded, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600, U'z'}));
  // Cutting the text inside the last multi-byte character leaves it truncated.
  EXPECT_EQ(validate(text.substr(0, 9))->message(), "incomplete utf-8 byte sequence from index 6");
}

TEST(Utf8, ValidateFindsTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    std::optional<std::string> message;  // none: valid
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},  // é € 😀
      {"\xED\x9F\xBF", std::nullopt},                          // U+D7FF, last before the surrogates
      {"\xF4\x8F\xBF\xBF", std::nullopt},                      // U+10FFFF
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong lead
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong, bad second byte
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"x\xE2\x82"
       "A",
       "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98"
       "A",
       "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    const auto error = validate(c.bytes);
    if (!c.message) {
      EXPECT_FALSE(error) << c.bytes;
    } else {
      ASSERT_TRUE(error) << *c.message;
      EXPECT_EQ(error->message(), *c.message);
    }
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalBadSequenceOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string decoded;
  };
  const Case cases[] = {
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xFF\xFE", fffd + fffd},
      {"\xE2\x82"
       "A",
       fffd + "A"},                          // one truncated sequence, one replacement
      {"\xF0\x9F\x98", fffd},                // truncated at the end
      {"\xE0\x80\x80", fffd + fffd + fffd},  // each byte is its own bad sequence
      {"\xED\xA0\x80x", fffd + fffd + fffd + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_lossy(c.bytes), c.decoded);
}

}  // namespace
}  // namespace kbase::utf8
