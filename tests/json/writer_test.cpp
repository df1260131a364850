// The writer: number forms, string escaping, key order, ordered objects; the quoting helper.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kjson/kjson.h"

namespace {

using nlohmann::json;

TEST(WriterNumbers, ShortestRoundTripForms) {
  const std::pair<double, std::string> cases[] = {
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1234.5678, "1234.5678"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1.000000013351432e-10, "1.000000013351432e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {static_cast<double>(33.3f), "33.29999923706055"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(kjson::format_double(value), text);
    EXPECT_EQ(kjson::to_string(json(value)), text);
    if (std::isfinite(value)) {
      auto back = kjson::parse(text);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->get<double>(), value);
    }
  }
  std::string f;
  kjson::write_number(f, 33.3f);
  EXPECT_EQ(f, "33.29999923706055");
}

TEST(WriterNumbers, IntegersAsGiven) {
  EXPECT_EQ(kjson::to_string(json(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
  EXPECT_EQ(kjson::to_string(json(std::int64_t{INT64_MIN})), "-9223372036854775808");
  EXPECT_EQ(kjson::to_string(json(0)), "0");
}

TEST(WriterStrings, EscapesOnlyWhatJsonNeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},  // not UTF-8: replacement character
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(out);
    std::string s;
    kjson::write_string(s, in);
    EXPECT_EQ(s, out);
  }
}

TEST(WriterValues, CompactWithKeysInByteOrder) {
  json v = json::parse(R"({"b":[1,{"z":null,"a":true}],"a":"x","B":false,"\u00e9":1,"z":{}})");
  EXPECT_EQ(kjson::to_string(v), "{\"B\":false,\"a\":\"x\",\"b\":[1,{\"a\":true,\"z\":null}],\"z\":{},\"\xC3\xA9\":1}");
  EXPECT_EQ(kjson::to_string(json::array()), "[]");
  EXPECT_EQ(kjson::to_string(json::object()), "{}");
}

TEST(WriterValues, ReadBackGivesTheSameValue) {
  const std::string texts[] = {
      R"({"a":[1,-2,3.5,1e300,-0.0,"\u0000\u001f\"\\"],"b":{"c":null}})",
      R"([18446744073709551615,-9223372036854775808,0.30000000000000004,5e-324])",
  };
  for (const auto& t : texts) {
    auto v = kjson::parse(t);
    ASSERT_TRUE(v.has_value());
    std::string once = kjson::to_string(*v);
    auto again = kjson::parse(once);
    ASSERT_TRUE(again.has_value()) << once;
    EXPECT_EQ(*again, *v);
    EXPECT_EQ(kjson::to_string(*again), once);
  }
}

TEST(ObjectWriter, KeepsMembersInTheOrderGiven) {
  std::string out;
  {
    kjson::ObjectWriter w(out);
    w.string("z", "last-first").integer("m", -3).unsigned_integer("a", 7);
    w.boolean("y", true).number("f", 0.5).value("v", json({{"b", 1}, {"a", 2}}));
    kjson::ObjectWriter inner(w.key("o"));
    inner.string("k", "v");
  }
  EXPECT_EQ(out, R"({"z":"last-first","m":-3,"a":7,"y":true,"f":0.5,"v":{"a":2,"b":1},"o":{"k":"v"}})");
  std::string empty;
  kjson::ObjectWriter(empty).close();
  EXPECT_EQ(empty, "{}");
}

TEST(DebugQuote, EscapesLikeADebugView) {
  const std::pair<std::string, std::string> cases[] = {
      {"/d/embedding_cache.pelm", R"("/d/embedding_cache.pelm")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xFF/x", R"("\xFF/x")"},
      {"a\xC3", R"("a\xC3")"},
      {"\xE2\x82"
       "z",
       R"("\xE2\x82z")"},
      {"", R"("")"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(kjson::debug_quote(in), out);
  }
}

}  // namespace
