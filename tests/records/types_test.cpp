// The Doc list reader (from a value) and the Hit list reader (from text).

#include <string>

#include <gtest/gtest.h>

#include "kjson/kjson.h"
#include "types.h"

namespace {

using nlohmann::json;

// read_docs takes a parsed value, so no positions are involved. A doc is either an array of two or
// three elements [id, text, metadata] or an object with required id and text. A null or missing
// metadata is left absent, any other value is kept as is, unknown members such as tags are
// skipped, empty strings are accepted, and an empty list gives an empty vector.
TEST(DocList, Reads) {
  auto r = kavo::read_docs(json::parse(R"([["a","b"],{"id":"c","text":"d","metadata":{"k":1}},
        {"id":"e","text":"f","metadata":null,"tags":["x"]},["g","h",[1]],{"id":"","text":""}])"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].id, "a");
  EXPECT_EQ((*r)[0].text, "b");
  EXPECT_FALSE((*r)[0].metadata.has_value());
  EXPECT_EQ((*r)[1].metadata, json({{"k", 1}}));
  EXPECT_FALSE((*r)[2].metadata.has_value());
  EXPECT_EQ((*r)[3].metadata, json::array({1}));
  EXPECT_EQ((*r)[4].id, "");
  EXPECT_TRUE(kavo::read_docs(json::array())->empty());
}

// Every fault here is a shape fault with no position. Type faults take priority over missing
// fields: {"metadata":1,"text":7} reports text's type rather than the missing id, since metadata
// accepts any value. An array of two elements passes, yet the length message still says 3.
TEST(DocList, Faults) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"\"docs\"", "invalid type: string \"docs\", expected a sequence"},
      {R"([["a"]])", "invalid length 1, expected struct Doc with 3 elements"},
      {"[[]]", "invalid length 0, expected struct Doc with 3 elements"},
      {R"([["a","b",null,4]])", "invalid length 4, expected fewer elements in array"},
      {R"([[1,"b",null,4]])", "invalid type: integer `1`, expected a string"},
      {R"([{"text":"b"}])", "missing field `id`"},
      {"[{}]", "missing field `id`"},
      {R"([{"id":"x"}])", "missing field `text`"},
      {R"([{"id":5,"text":7}])", "invalid type: integer `5`, expected a string"},
      {R"([{"metadata":1,"text":7}])", "invalid type: integer `7`, expected a string"},
      {R"([{"id":1.5,"text":"t"}])", "invalid type: floating point `1.5`, expected a string"},
      {R"([{"id":true,"text":"t"}])", "invalid type: boolean `true`, expected a string"},
      {R"([{"id":[],"text":"t"}])", "invalid type: sequence, expected a string"},
      {"[5]", "invalid type: integer `5`, expected struct Doc"},
      {R"([{"id":"a","text":"b"},"x"])", "invalid type: string \"x\", expected struct Doc"},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    auto r = kavo::read_docs(json::parse(text));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_shape());
    EXPECT_EQ(r.error().to_string(), fault);
  }
}

// read_hits parses text itself. id and score are required and metadata is optional, in either
// object or [id, score, metadata] form, with member order free. score is single precision, so it
// is compared with float literals, and whitespace after the list is accepted.
TEST(HitList, Reads) {
  auto r = kavo::read_hits(R"([{"id":"a","score":1},{"score":-0.25,"id":"b","metadata":{"k":[1]},"x":{}},
        ["c",2.5],["d",3,null],{"id":"e","score":0.1,"metadata":null}] )");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].score, 1.0f);
  EXPECT_EQ((*r)[1].score, -0.25f);
  EXPECT_EQ((*r)[1].metadata, json({{"k", {1}}}));
  EXPECT_EQ((*r)[2].id, "c");
  EXPECT_EQ((*r)[2].score, 2.5f);
  EXPECT_FALSE((*r)[3].metadata.has_value());
  EXPECT_EQ((*r)[4].score, 0.1f);
  EXPECT_FALSE((*r)[4].metadata.has_value());
}

TEST(HitList, FaultsCarryPositions) {
  struct Case {
    std::string text;
    std::string fault;
    bool shape;
  };
  const Case cases[] = {
      {R"([{"id":"a","score":"1"}])", "invalid type: string \"1\", expected f32 at line 1 column 22", true},
      {R"([{"id":"a","score":null}])", "invalid type: null, expected f32 at line 1 column 23", true},
      {R"([{"id":"a"}])", "missing field `score` at line 1 column 11", true},
      {R"([{"score":1}])", "missing field `id` at line 1 column 12", true},
      {R"([{}])", "missing field `id` at line 1 column 3", true},
      {R"([{"id":"a","score":1,"id":"b"}])", "duplicate field `id` at line 1 column 25", true},
      {R"([["a"]])", "invalid length 1, expected struct Hit with 3 elements at line 1 column 6", true},
      {R"([[]])", "invalid length 0, expected struct Hit with 3 elements at line 1 column 3", true},
      {R"([5])", "invalid type: integer `5`, expected struct Hit at line 1 column 2", true},
      {R"({"id":"a"})", "invalid type: map, expected a sequence at line 1 column 0", true},
      {"[\n  {\"id\": \"a\"}\n]", "missing field `score` at line 2 column 13", true},
      {R"([["a",0.5,null,1]])", "trailing characters at line 1 column 16", false},
      {R"([{"id":"a","score":1,"x":[1,}]}])", "expected value at line 1 column 29", false},
      {R"([{"id":"a","score":1e400}])", "number out of range at line 1 column 24", false},
      {R"([] x)", "trailing characters at line 1 column 4", false},
      {"", "EOF while parsing a value at line 1 column 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = kavo::read_hits(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.fault);
    EXPECT_EQ(r.error().is_shape(), c.shape);
  }
}

}  // namespace
