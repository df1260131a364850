/*
 * Checks the UTF-8 helpers against tables of byte strings. validate returns nothing for
 * well-formed input; otherwise it returns an error whose message locates the first bad sequence.
 * decode_lossy replaces bad sequences with the replacement character. The tables separate two
 * error kinds: a sequence broken inside the input reports how many bytes it spanned and where it
 * began, while a sequence cut off by the end of the input is reported as incomplete.
 */
#include <gtest/gtest.h>

#include "openrpc/utf8.h"

namespace openrpc::utf8 {
namespace {

TEST(Utf8, ValidateFindsTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    std::optional<std::string> message;  // none: valid
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},  // é € 😀
      {"\xED\x9F\xBF", std::nullopt},                           // U+D7FF, last before the surrogates
      {"\xF4\x8F\xBF\xBF", std::nullopt},                       // U+10FFFF
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong lead
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong, bad second byte
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"x\xE2\x82" "A", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98" "A", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    const auto error = validate(c.bytes);
    if (!c.message) {
      // Streams the input bytes into the failure output so the failing case can be identified.
      EXPECT_FALSE(error) << c.bytes;
    } else {
      // ASSERT rather than EXPECT because the next line dereferences the error; a missing error
      // ends the test before that happens.
      ASSERT_TRUE(error) << *c.message;
      EXPECT_EQ(error->message(), *c.message);
    }
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalBadSequenceOnce) {
  // The replacement text that decode_lossy emits once for each bad sequence.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string decoded;
  };
  // A cut-off multi-byte prefix yields a single replacement, while a sequence whose second byte
  // already fails yields one replacement per byte; these rows pin that difference.
  const Case cases[] = {
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xFF\xFE", fffd + fffd},
      {"\xE2\x82" "A", fffd + "A"},             // one truncated sequence, one replacement
      {"\xF0\x9F\x98", fffd},                     // truncated at the end
      {"\xE0\x80\x80", fffd + fffd + fffd},       // each byte is its own bad sequence
      {"\xED\xA0\x80x", fffd + fffd + fffd + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_lossy(c.bytes), c.decoded);
}

}  // namespace
}  // namespace openrpc::utf8
