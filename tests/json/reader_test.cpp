// The text reader: values it builds, and its fault texts with positions.

#include <string>

#include <gtest/gtest.h>

#include "kjson/kjson.h"

namespace {

using nlohmann::json;

// One reader fault, with its expected text and kind.
struct FaultCase {
  std::string text;
  std::string message;  // full text: message and position
  kjson::ErrorKind kind;
};

TEST(ReaderFaults, SyntaxMessagesAndPositions) {
  const FaultCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", kjson::ErrorKind::syntax},
      {"   ", "EOF while parsing a value at line 1 column 3", kjson::ErrorKind::syntax},
      {"[1,2", "EOF while parsing a list at line 1 column 4", kjson::ErrorKind::syntax},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6", kjson::ErrorKind::syntax},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4", kjson::ErrorKind::syntax},
      {"\"abc", "EOF while parsing a string at line 1 column 4", kjson::ErrorKind::syntax},
      {"[1,]", "trailing comma at line 1 column 4", kjson::ErrorKind::syntax},
      {"{\"a\":1,}", "trailing comma at line 1 column 8", kjson::ErrorKind::syntax},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", kjson::ErrorKind::syntax},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8", kjson::ErrorKind::syntax},
      {"{\"a\" 1}", "expected `:` at line 1 column 6", kjson::ErrorKind::syntax},
      {"{1:2}", "key must be a string at line 1 column 2", kjson::ErrorKind::syntax},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8", kjson::ErrorKind::syntax},
      {"tru", "EOF while parsing a value at line 1 column 3", kjson::ErrorKind::syntax},
      {"trux", "expected ident at line 1 column 4", kjson::ErrorKind::syntax},
      {"nul", "EOF while parsing a value at line 1 column 3", kjson::ErrorKind::syntax},
      {"@", "expected value at line 1 column 1", kjson::ErrorKind::syntax},
      {"[1,@]", "expected value at line 1 column 4", kjson::ErrorKind::syntax},
      {"01", "invalid number at line 1 column 2", kjson::ErrorKind::syntax},
      {"-x", "invalid number at line 1 column 2", kjson::ErrorKind::syntax},
      {"-", "EOF while parsing a value at line 1 column 1", kjson::ErrorKind::syntax},
      {"1.", "EOF while parsing a value at line 1 column 2", kjson::ErrorKind::syntax},
      {"1.x", "invalid number at line 1 column 3", kjson::ErrorKind::syntax},
      {"1e", "EOF while parsing a value at line 1 column 2", kjson::ErrorKind::syntax},
      {"1e+x", "invalid number at line 1 column 4", kjson::ErrorKind::syntax},
      {"1e400", "number out of range at line 1 column 5", kjson::ErrorKind::syntax},
      {"-1e400", "number out of range at line 1 column 6", kjson::ErrorKind::syntax},
      {"\"a\\qb\"", "invalid escape at line 1 column 4", kjson::ErrorKind::syntax},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6", kjson::ErrorKind::syntax},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5", kjson::ErrorKind::syntax},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8", kjson::ErrorKind::syntax},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13", kjson::ErrorKind::syntax},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7", kjson::ErrorKind::syntax},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
       kjson::ErrorKind::syntax},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2", kjson::ErrorKind::syntax},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2", kjson::ErrorKind::syntax},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2", kjson::ErrorKind::syntax},
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 2", kjson::ErrorKind::syntax},
      {"1 2", "trailing characters at line 1 column 3", kjson::ErrorKind::syntax},
      {"[1]\n  x", "trailing characters at line 2 column 3", kjson::ErrorKind::syntax},
      {"{\n\"a\":\n}", "expected value at line 3 column 1", kjson::ErrorKind::syntax},
      {"[\n1,\n\n  ]", "trailing comma at line 4 column 3", kjson::ErrorKind::syntax},
  };
  // Path tracking is off here, so every fault must have an empty path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = kjson::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_TRUE(r.error().path().empty());
  }
}

// Builds a text with the given number of open characters followed by as many close characters.
std::string nested(int levels, char open, char close) { return std::string(levels, open) + std::string(levels, close); }

// 127 nested arrays parse. The 128th opening bracket faults at column 128, before anything inside
// it is read.
TEST(ReaderFaults, NestingIsLimitedTo127Levels) {
  EXPECT_TRUE(kjson::parse(nested(127, '[', ']')).has_value());
  auto deep = kjson::parse(nested(128, '[', ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(deep.error().is_syntax());

  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  // 127 nested objects holding a scalar parse; putting {} in place of the scalar makes a 128th
  // level and fails.
  EXPECT_TRUE(kjson::parse(objects + "1" + std::string(127, '}')).has_value());
  auto deep_objects = kjson::parse(objects + "{}" + std::string(127, '}'));
  ASSERT_FALSE(deep_objects.has_value());
  EXPECT_EQ(deep_objects.error().message(), "recursion limit exceeded");

  // Leaving a level gives it back: many siblings at depth 127 are fine.
  std::string wide = std::string(126, '[') + "[],[],[]" + std::string(126, ']');
  // 126 brackets plus the inner [] reach depth 127 three times over.
  EXPECT_TRUE(kjson::parse(wide).has_value());
}

// With trailing text ignored, reading stops after the first value, so even an unclosed "[" after
// it is never examined.
TEST(ReaderFaults, TrailingTextCanBeIgnored) {
  kjson::ParseOptions lenient{.trailing = kjson::Trailing::ignore};
  auto r = kjson::parse("{\"a\":1} whatever [", lenient);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, json({{"a", 1}}));
  EXPECT_TRUE(kjson::parse("[1]  \n\t\r ").has_value());  // white space is never trailing text
}

TEST(ReaderFaults, PathPrefixesNameTheMemberOrElement) {
  kjson::ParseOptions tracked{.track_path = true};
  const std::pair<std::string, std::string> cases[] = {
      {"[1,[2,@]]", "[1][1]: expected value at line 1 column 7"},
      {"{\"a\":{\"b\":[tru]}}", "a.b[0]: expected ident at line 1 column 15"},
      {"{\"a\\u0062\":x}", "ab: expected value at line 1 column 12"},
      // Faults between members belong to the enclosing value.
      {"{\"a\":{\"b\":1 \"c\":2}}", "a: expected `,` or `}` at line 1 column 13"},
      {"[[1,]]", "[0]: trailing comma at line 1 column 5"},
      {"@", "expected value at line 1 column 1"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = kjson::parse(text, tracked);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), message);
  }
  // Without tracking the same fault carries no path.
  auto plain = kjson::parse("[1,[2,@]]");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().to_string(), "expected value at line 1 column 7");
}

// u64 max is kept as unsigned and INT64_MIN as signed. 1.50 is stored as a float, and a surrogate
// pair escape becomes one four-byte UTF-8 character.
TEST(ReaderValues, BuildsTheJsonValueType) {
  auto r = kjson::parse(R"({"b":[true,false,null],"a":{"z":"\u0041\n\/","y":-5},"c":18446744073709551615,)"
                        R"("d":-9223372036854775808,"e":1.50,"a2":"\ud83d\ude00é"})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const json& v = *r;
  EXPECT_EQ(v["b"], json({true, false, nullptr}));
  EXPECT_EQ(v["a"]["z"].get<std::string>(), "A\n/");
  EXPECT_TRUE(v["a"]["y"].is_number_integer());
  EXPECT_EQ(v["a"]["y"].get<std::int64_t>(), -5);
  EXPECT_TRUE(v["c"].is_number_unsigned());
  EXPECT_EQ(v["c"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(v["d"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_EQ(v["e"].get<double>(), 1.5);
  EXPECT_EQ(v["a2"].get<std::string>(), "\xF0\x9F\x98\x80\xC3\xA9");
}

// Integers without a sign become unsigned and negative ones signed. Those out of the 64-bit
// ranges, and any text with a fraction or an exponent, become floats. 1e-400 underflows to zero.
TEST(ReaderValues, NumberKinds) {
  struct Case {
    std::string text;
    json::value_t type;
    double value;
  };
  const Case cases[] = {
      {"0", json::value_t::number_unsigned, 0},
      {"-0", json::value_t::number_float, -0.0},  // no integer form for minus zero
      {"-1", json::value_t::number_integer, -1},
      {"18446744073709551616", json::value_t::number_float, 18446744073709551616.0},
      {"-9223372036854775809", json::value_t::number_float, -9223372036854775809.0},
      {"1e2", json::value_t::number_float, 100},
      {"1E-2", json::value_t::number_float, 0.01},
      {"2.5e+3", json::value_t::number_float, 2500},
      {"1e-400", json::value_t::number_float, 0},
      {"4.9e-324", json::value_t::number_float, 4.9e-324},
      {"0.1", json::value_t::number_float, 0.1},
      {"123456789012345678901234567890", json::value_t::number_float, 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = kjson::parse(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->type(), c.type);
    EXPECT_EQ(r->get<double>(), c.value);
    // The sign check catches -0, which compares equal to 0.
    EXPECT_EQ(std::signbit(r->get<double>()), std::signbit(c.value));
  }
}

// Only the value of the last "a" is kept. The output lists keys sorted, with "a" before "b".
TEST(ReaderValues, LaterDuplicateKeyWins) {
  auto r = kjson::parse(R"({"a":1,"b":2,"a":{"x":[1]}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(kjson::to_string(*r), R"({"a":{"x":[1]},"b":2})");
}

// Skipping still checks escapes, so "\x" faults just as it would while building a value.
TEST(ReaderValues, SkipValidatesWithoutBuilding) {
  kjson::TextReader ok(R"( {"a":[1,2,{"b":"\u00e9"}],"c":null} )");
  EXPECT_TRUE(ok.skip_value());
  EXPECT_TRUE(ok.finish());
  kjson::TextReader bad(R"({"a":[1,2,{"b":"\x"}]})");
  EXPECT_FALSE(bad.skip_value());
  EXPECT_EQ(bad.error().message(), "invalid escape");
}

}  // namespace
