#include <gtest/gtest.h>

#include <string>

#include "kbase/utf8.h"
#include "kbase/white_space.h"

namespace kbase {
namespace {

TEST(WhiteSpace, TheWholeSetAndItsNeighbours) {
  const char32_t members[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                              0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : members) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  const char32_t others[] = {0x00, 0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                             0xA1, 0x180E, 0x200B, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF};
  for (char32_t c : others) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(WhiteSpace, TrimBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" http://h:1/ ", "http://h:1/"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                      // U+00A0, U+3000
      {"\xE2\x80\xA8\xE2\x80\x8Ax y\xE2\x81\x9F", "x y"},  // U+2028, U+200A inside kept
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                  // U+200B is not white space
      {"\xC2x\xC2", "\xC2x\xC2"},                          // bytes that are not UTF-8 stop the trim
      {"x\xA0", "x\xA0"},                                  // a stray continuation byte
      {" \t\n\r\v\f x \t", "x"},
      {"\u2028\u2029\u202f\u205f\u1680\u0085a b\u2000\u200a", "a b"},
      {"\u200bx", "\u200bx"},  // zero-width space is not White_Space
      {"\u00e9", "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace kbase
