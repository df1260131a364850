// The indented writer: exact texts, a random round trip through the reader, and its one-pass
// string-literal form against quoting the indented text.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kjson/kjson.h"
#include "kjson/pretty.h"

namespace {

using nlohmann::json;

// The indented form uses two spaces per level and sorts keys. Empty containers stay as {} and [],
// and NaN and infinities become null. Floats keep a ".0", switching to an exponent at 1e16 and at
// 1.5e-7.
TEST(WritePretty, ExactTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    json value;
    std::string text;
  } cases[] = {
      {"null", json(nullptr), "null"},
      {"bool", json(true), "true"},
      {"string scalar", json("a\"b"), R"("a\"b")"},
      {"integer", json(-7), "-7"},
      {"empty object", json::object(), "{}"},
      {"empty array", json::array(), "[]"},
      {"flat object, keys sorted", json{{"b", 1}, {"a", "x"}}, "{\n  \"a\": \"x\",\n  \"b\": 1\n}"},
      {"flat array", json{1, 2}, "[\n  1,\n  2\n]"},
      {"nesting", json{{"a", json{json{{"k", json::array()}}, json::object(), 3}}},
       "{\n  \"a\": [\n    {\n      \"k\": []\n    },\n    {},\n    3\n  ]\n}"},
      {"escapes", json{{"q\"\\", "\n\t\x01"}}, "{\n  \"q\\\"\\\\\": \"\\n\\t\\u0001\"\n}"},
      {"non-ASCII raw", json{"\xC3\xA9\xF0\x9F\x98\x80"}, "[\n  \"\xC3\xA9\xF0\x9F\x98\x80\"\n]"},
      {"invalid UTF-8 replaced", json{"a\xFF"}, "[\n  \"a\xEF\xBF\xBD\"\n]"},
      {"100.0", json{100.0}, "[\n  100.0\n]"},
      {"-0.0", json{-0.0}, "[\n  -0.0\n]"},
      {"1e16", json{1e16}, "[\n  1e16\n]"},
      {"1.5e-7", json{1.5e-7}, "[\n  1.5e-7\n]"},
      {"widened float", json{static_cast<double>(33.3f)}, "[\n  33.29999923706055\n]"},
      {"non-finite", json{nan, inf, -inf}, "[\n  null,\n  null,\n  null\n]"},
      {"u64 max", json{std::uint64_t{18446744073709551615ULL}}, "[\n  18446744073709551615\n]"},
  };
  // Each case checks three entry points against one expected text: the returning form, the
  // appending form and the string-literal form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kjson::to_pretty_string(c.value), c.text);
    // The "x" prefix shows that write_pretty appends to the buffer instead of replacing it.
    std::string appended = "x";
    kjson::write_pretty(appended, c.value);
    EXPECT_EQ(appended, "x" + c.text);
    std::string quoted = "x";
    kjson::write_pretty_as_string(quoted, c.value);
    std::string expected = "x";
    kjson::write_string(expected, c.text);
    EXPECT_EQ(quoted, expected);
  }
}

// Random values of every kind, nested a few levels, with strings that mix escapes, non-ASCII and
// invalid bytes, and doubles drawn from raw bit patterns.
class RandomValue {
 public:
  // A fixed seed makes each test's sequence of values the same on every run.
  explicit RandomValue(std::uint32_t seed) : rng_(seed) {}

  // At depth 4 or more only kinds 0 to 5, the scalars, can be picked, so nesting ends. Below that,
  // kinds 6 and 7 (the default case) add arrays and objects.
  json make(int depth) {
    int kind = pick(depth >= 4 ? 6 : 8);
    switch (kind) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      // Subtracting 2^40 from a 32-bit draw gives mostly negative integers.
      case 2: return static_cast<std::int64_t>(rng_()) - (std::int64_t{1} << 40);
      // Two 32-bit draws fill all 64 bits, reaching values above the largest i64.
      case 3: return static_cast<std::uint64_t>(rng_()) | (std::uint64_t{rng_()} << 32);
      // Raw bit patterns can give NaN, infinities and subnormals. NaN and infinities are written
      // as null, so the round-trip tests compare texts, not values.
      case 4: return std::bit_cast<double>(std::uint64_t{rng_()} | (std::uint64_t{rng_()} << 32));
      case 5: return text(true);
      case 6: {
        json a = json::array();
        for (int n = pick(4); n > 0; --n) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        // A repeated key overwrites its earlier member, so an object may end up with fewer members
        // than drawn.
        for (int n = pick(4); n > 0; --n) o[text(false)] = make(depth + 1);
        return o;
      }
    }
  }

 private:
  // Returns a value from 0 to n-1; n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  // Keys stay valid UTF-8: an invalid key would be rewritten to U+FFFD and sort elsewhere.
  std::string text(bool invalid_bytes) {
    static const char* const pieces[] = {
        "a",    "Z",   " ", "\"", "\\", "\n", "\x01", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "\xFF", "\xC3"};
    // For keys, the two pieces at the end of the table are excluded.
    const int count = static_cast<int>(std::size(pieces)) - (invalid_bytes ? 0 : 2);
    std::string s;
    // Joins from zero to five pieces, so empty strings occur too.
    for (int n = pick(6); n > 0; --n) s += pieces[pick(count)];
    return s;
  }

  std::mt19937 rng_;
};

// Compact text is compared because NaN becomes null and invalid bytes become U+FFFD, so values
// need not compare equal.
TEST(WritePretty, ReadsBackToTheSameCompactText) {
  RandomValue gen(20261215);
  for (int i = 0; i < 2000; ++i) {
    json v = gen.make(0);
    std::string pretty = kjson::to_pretty_string(v);
    auto back = kjson::parse(pretty);
    ASSERT_TRUE(back.has_value()) << pretty;
    ASSERT_EQ(kjson::to_string(*back), kjson::to_string(v)) << pretty;
  }
}

// The one-pass form that MCP replies use must equal quoting the indented text afterwards.
TEST(WritePretty, AsStringEqualsQuotingTheIndentedText) {
  // A different seed from the round-trip test gives a different set of values.
  RandomValue gen(20261216);
  for (int i = 0; i < 2000; ++i) {
    json v = gen.make(0);
    std::string expected;
    kjson::write_string(expected, kjson::to_pretty_string(v));
    std::string quoted;
    kjson::write_pretty_as_string(quoted, v);
    ASSERT_EQ(quoted, expected) << kjson::to_pretty_string(v);
  }
}

}  // namespace
