// The shared parameter readers: integer rules, top_k and quality bits, the namespace default,
// switches, filters, and the texts of required parameters that do not read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/params.h"
#include "kjson/kjson.h"

namespace kavo::params {
namespace {

using nlohmann::json;

// Parses through kjson instead of nlohmann, marks the case failed with its text when parsing
// fails, and hands back null so the remaining checks still run.
json parse(const char* text) {
  auto value = kjson::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json());
}

// The same JSON value goes through all three readers, so each row shows how one literal reads as a
// full 64-bit number, as a top_k with fallback 10, and as a quality with fallback 1.
TEST(ParamReaders, Integers) {
  struct Case {
    const char* value;
    // Empty where read_unsigned rejects the value; in those rows both other readers give their
    // fallback.
    std::optional<std::uint64_t> unsigned_value;
    std::uint32_t top_k;   // fallback 10
    std::uint8_t quality;  // fallback 1
  };
  // Only a plain non-negative integer literal reads; 5.0, 5e0, -0, "5", booleans and arrays all
  // fall back. Large values are cut to their low bits, not clamped: 258 gives quality 2, 256 and
  // 768 give quality 0, 2^32 gives top_k 0, and 2^64-1 gives 4294967295 and 255.
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"5", 5, 5, 5},
      {"258", 258, 258, 2},
      {"256", 256, 256, 0},
      {"768", 768, 768, 0},
      {"4294967296", 4294967296ull, 0, 0},    // 2^32
      {"4294967306", 4294967306ull, 10, 10},  // 2^32 + 10
      {"18446744073709551615", 18446744073709551615ull, 4294967295u, 255},
      {"18446744073709551616", {}, 10, 1},  // past 64 bits
      {"5.0", {}, 10, 1},
      {"5e0", {}, 10, 1},
      {"2.5", {}, 10, 1},
      {"-1", {}, 10, 1},
      {"-0", {}, 10, 1},
      {R"("5")", {}, 10, 1},
      {"null", {}, 10, 1},
      {"true", {}, 10, 1},
      {"[5]", {}, 10, 1},
  };
  // SCOPED_TRACE tags each failure with the literal, since one row makes three checks.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    const json value = parse(tc.value);
    EXPECT_EQ(read_unsigned(value), tc.unsigned_value);
    EXPECT_EQ(read_top_k(value), tc.top_k);
    EXPECT_EQ(read_quality(value), tc.quality);
  }
  // An explicit second argument replaces the default fallbacks of 10 and 1.
  EXPECT_EQ(read_top_k(parse("null"), 7), 7u);
  EXPECT_EQ(read_quality(parse("null"), 3), 3);
}

// A namespace is taken only from a non-empty string, kept as is (so " " stays " "); an empty
// string and every non-string give "default".
TEST(ParamReaders, NamespaceAndFlag) {
  const std::pair<const char*, const char*> names[] = {
      {R"("docs")", "docs"},   {R"("")", "default"},        {"null", "default"}, {"5", "default"},
      {R"(["x"])", "default"}, {R"({"a":"b"})", "default"}, {R"(" ")", " "},
  };
  for (const auto& [value, expected] : names) EXPECT_EQ(read_namespace(parse(value)), expected) << value;

  // Each tuple is value, fallback, expected: only the JSON literals true and false are read, while
  // the string "false", 0 and null all give the fallback.
  const std::tuple<const char*, bool, bool> flags[] = {
      {"false", true, false}, {"true", true, true},  {R"("false")", true, true}, {"0", true, true},
      {"null", true, true},   {"true", false, true}, {"null", false, false},
  };
  for (const auto& [value, fallback, expected] : flags) {
    EXPECT_EQ(read_flag(parse(value), fallback), expected) << value << " fallback " << fallback;
  }
}

// Filters read only from an object whose members are all strings; an empty object gives an empty
// map, not nullopt, and anything else gives nullopt.
TEST(ParamReaders, Filters) {
  using Map = std::map<std::string, std::string>;
  const std::pair<const char*, std::optional<Map>> cases[] = {
      {R"({"book":"Alpha"})", Map{{"book", "Alpha"}}},
      {R"({"book":"Alpha","page":"2"})", Map{{"book", "Alpha"}, {"page", "2"}}},
      {R"({})", Map{}},
      {R"({"book":1})", std::nullopt},
      {R"({"book":"Alpha","page":2})", std::nullopt},  // one non-string member discards all
      {R"({"book":null})", std::nullopt},
      {R"([["book","Alpha"]])", std::nullopt},
      {R"("book")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(read_filters(parse(value)), expected) << value;
}

// Positional parameters past the end, including any position of an empty list, read as null, which
// the readers then treat as absent.
TEST(ParamReaders, PositionPastTheEndIsNull) {
  const std::vector<json> params = {json("x"), json(3)};
  EXPECT_EQ(param_at(params, 0), json("x"));
  EXPECT_EQ(param_at(params, 1), json(3));
  EXPECT_TRUE(param_at(params, 2).is_null());
  EXPECT_TRUE(param_at({}, 0).is_null());
}

// Every required-parameter failure carries code -32602 and a message of the form "Invalid <name>:
// <reason>", with the name taken from the second argument.
TEST(ParamReaders, RequiredParameterTexts) {
  struct Case {
    const char* kind;  // "string", "strings" or "docs"
    const char* name;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"string", "query", "null", "Invalid query: invalid type: null, expected a string"},
      {"string", "id", "5", "Invalid id: invalid type: integer `5`, expected a string"},
      {"string", "query", "[]", "Invalid query: invalid type: sequence, expected a string"},
      {"strings", "texts", "null", "Invalid texts: invalid type: null, expected a sequence"},
      {"strings", "texts", R"(["a",1])", "Invalid texts: invalid type: integer `1`, expected a string"},
      {"strings", "texts", R"("a")", R"(Invalid texts: invalid type: string "a", expected a sequence)"},
      {"docs", "docs", "null", "Invalid docs: invalid type: null, expected a sequence"},
      {"docs", "docs", R"({"id":"a"})", "Invalid docs: invalid type: map, expected a sequence"},
      {"docs", "docs", R"([{"id":"a"}])", "Invalid docs: missing field `text`"},
      {"docs", "docs", R"([{"text":"t"}])", "Invalid docs: missing field `id`"},
      {"docs", "docs", R"([{"id":1,"text":"t"}])", "Invalid docs: invalid type: integer `1`, expected a string"},
      {"docs", "docs", R"([["a"]])", "Invalid docs: invalid length 1, expected struct Doc with 3 elements"},
      {"docs", "docs", R"([["a","t",null,4]])", "Invalid docs: invalid length 4, expected fewer elements in array"},
      {"docs", "docs", R"(["a"])", R"(Invalid docs: invalid type: string "a", expected struct Doc)"},
  };
  // Any kind other than "string" and "strings" goes to read_docs.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    const json value = parse(tc.value);
    std::optional<rpc::RpcError> error;
    if (std::string_view(tc.kind) == "string") {
      if (auto r = read_string(value, tc.name); !r) error = r.error();
    } else if (std::string_view(tc.kind) == "strings") {
      if (auto r = read_strings(value, tc.name); !r) error = r.error();
    } else {
      if (auto r = read_docs(value, tc.name); !r) error = r.error();
    }
    // A value that read without error ends the whole test here, because ASSERT returns from the
    // test function and skips the later rows.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -32602);
    EXPECT_EQ(error->message, tc.message);
  }
}

// Docs read as objects with id, text and optional metadata, extra members ignored, or as arrays of
// two or three elements in the order id, text, metadata.
TEST(ParamReaders, DocsInBothForms) {
  auto docs = read_docs(parse(R"([{"id":"a","text":"x","metadata":{"k":"v"},"extra":1},
                                  {"id":"b","text":"y","metadata":null},
                                  ["c","z"], ["d","w",{"n":1}], ["e","v",null]])"),
                        "docs");
  ASSERT_TRUE(docs) << docs.error().message;
  ASSERT_EQ(docs->size(), 5u);
  EXPECT_EQ((*docs)[0].id, "a");
  EXPECT_EQ((*docs)[0].metadata, json({{"k", "v"}}));
  // Null metadata reads as absent in the object form, and at 210 in the array form too.
  EXPECT_EQ((*docs)[1].metadata, std::nullopt);  // null counts as absent
  EXPECT_EQ((*docs)[2].text, "z");
  EXPECT_EQ((*docs)[2].metadata, std::nullopt);
  EXPECT_EQ((*docs)[3].metadata, json({{"n", 1}}));
  EXPECT_EQ((*docs)[4].metadata, std::nullopt);
  // An empty array is valid and gives an empty list rather than an error.
  EXPECT_TRUE(read_docs(parse("[]"), "docs").value().empty());
}

}  // namespace
}  // namespace kavo::params
