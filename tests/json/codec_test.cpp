// Typed readers: records in object and array form, value kinds, from text and from values.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kjson/kjson.h"

namespace records {

// A reply envelope in the shape peers use: required text and id, defaulted optional members.
struct Envelope {
  // Not defaulted, so an object without it faults with "missing field `jsonrpc`", and an empty
  // string still counts as present.
  std::string jsonrpc;
  // Marked defaulted in the record; a JSON null here reads as an empty optional rather than a null
  // value.
  std::optional<nlohmann::json> result;
  std::optional<nlohmann::json> error;
  // Read as u64: -1 is rejected as an invalid value, while 1.5, "7", [7] and null are rejected as
  // invalid types.
  std::uint64_t id = 0;
};

// Defined in namespace records so that argument-dependent lookup through the
// std::type_identity<Envelope> argument can find it; one overload per record type follows the same
// pattern below.
const kjson::Record<Envelope>& kjson_record(std::type_identity<Envelope>) {
  // The static local is built once, on first call. Field order here is the array-form order:
  // ["2.0",{"a":1},null,7] fills jsonrpc, result, error and id in turn, and the four entries give
  // the "with 4 elements" in the length faults.
  static const kjson::Record<Envelope> r{"Envelope",
                                         {
                                             kjson::field<&Envelope::jsonrpc>("jsonrpc"),
                                             kjson::field<&Envelope::result>("result", kjson::defaulted),
                                             kjson::field<&Envelope::error>("error", kjson::defaulted),
                                             kjson::field<&Envelope::id>("id"),
                                         }};
  // Returns a reference to the static, so every caller shares one record that lives until program
  // exit.
  return r;
}

// Optional members without a default: absent in object form, required by position.
struct Summary {
  // None of these fields is defaulted. Object form may leave any of them out, but array form needs
  // all three positions, so "[1]" faults with "invalid length 1 ... 3 elements".
  std::optional<std::int64_t> pid;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> tags;
};

const kjson::Record<Summary>& kjson_record(std::type_identity<Summary>) {
  static const kjson::Record<Summary> r{"Summary",
                                        {
                                            kjson::field<&Summary::pid>("pid"),
                                            kjson::field<&Summary::name>("name"),
                                            kjson::field<&Summary::tags>("tags"),
                                        }};
  return r;
}

// A one-field record, used for the singular "with 1 element" wording and for the faults read from
// values.
struct Cancel {
  bool ok = false;
};

const kjson::Record<Cancel>& kjson_record(std::type_identity<Cancel>) {
  static const kjson::Record<Cancel> r{"Cancel", {kjson::field<&Cancel::ok>("ok")}};
  return r;
}

// Read from an object only: an array is a value of the wrong kind.
struct Flag {
  bool on = false;
};

const kjson::Record<Flag>& kjson_record(std::type_identity<Flag>) {
  // With kjson::object_only, any array is a sequence of the wrong kind rather than a positional
  // record.
  static const kjson::Record<Flag> r{"Flag", {kjson::field<&Flag::on>("on")}, kjson::object_only};
  return r;
}

struct Listing {
  // Holds nested records, so tracked faults inside it get paths such as jobs[1].pid.
  std::optional<std::vector<Summary>> jobs;
  std::optional<std::int64_t> total;
};

const kjson::Record<Listing>& kjson_record(std::type_identity<Listing>) {
  static const kjson::Record<Listing> r{"Listing",
                                        {
                                            kjson::field<&Listing::jobs>("jobs"),
                                            kjson::field<&Listing::total>("total"),
                                        }};
  return r;
}

}  // namespace records

namespace {

using nlohmann::json;
using records::Cancel;
using records::Envelope;
using records::Flag;
using records::Listing;
using records::Summary;

// Reads text into T and returns the full fault text, position included, or "<no fault>" so that a
// wrong success shows up as a string mismatch.
template <class T>
std::string text_fault(std::string_view text, kjson::ParseOptions options = {}) {
  auto r = kjson::from_text<T>(text, options);
  if (r) return "<no fault>";
  return r.error().to_string();
}

// Reads from an already parsed value. Every fault from that route must be a shape fault with no
// line or column, because a value in memory has no text positions.
template <class T>
std::string value_fault(std::string_view text) {
  auto v = kjson::parse(text);
  // A marker string keeps a malformed test literal from looking like a real fault from the typed
  // reader.
  if (!v) return "<bad test input>";
  auto r = kjson::from_value<T>(*v);
  if (r) return "<no fault>";
  EXPECT_TRUE(r.error().is_shape());
  EXPECT_FALSE(r.error().has_position());
  return r.error().to_string();
}

// The object form ignores unknown members, including nested ones like "extra", and accepts members
// in any order: id comes before jsonrpc here.
TEST(RecordFromText, ObjectAndArrayFormsReadAlike) {
  auto obj = kjson::from_text<Envelope>(R"({"id":7,"extra":[1,{"x":null}],"jsonrpc":"2.0","result":{"a":1}})");
  ASSERT_TRUE(obj.has_value()) << obj.error().to_string();
  EXPECT_EQ(obj->jsonrpc, "2.0");
  EXPECT_EQ(obj->id, 7u);
  EXPECT_EQ(obj->result, json({{"a", 1}}));
  EXPECT_FALSE(obj->error.has_value());

  // The array form fills the fields by position, in the order the record lists them.
  auto arr = kjson::from_text<Envelope>(R"(["2.0",{"a":1},null,7])");
  ASSERT_TRUE(arr.has_value()) << arr.error().to_string();
  EXPECT_EQ(arr->result, obj->result);
  EXPECT_EQ(arr->id, 7u);
  EXPECT_FALSE(arr->error.has_value());  // null counts as absent

  // An empty jsonrpc and id 0 are accepted as present values; only result is null and becomes
  // empty.
  auto nulls = kjson::from_text<Envelope>(R"({"jsonrpc":"","result":null,"id":0})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->result.has_value());
}

// Scalar faults point at the last character of the offending value, while container faults point
// just before it. In {"jsonrpc":"2.0","id":null} null ends at column 26, but in "id":[7] the fault
// is at column 22, the colon before the bracket.
TEST(RecordFromText, ShapeFaults) {
  struct Case {
    std::string text;
    std::string fault;
  };
  const Case cases[] = {
      {"{}", "missing field `jsonrpc` at line 1 column 2"},
      {R"({"jsonrpc":"2.0"})", "missing field `id` at line 1 column 17"},
      {R"({"id":1 , "result":1 } )", "missing field `jsonrpc` at line 1 column 22"},
      {R"({"jsonrpc":"a","jsonrpc":"b","id":1})", "duplicate field `jsonrpc` at line 1 column 24"},
      {R"({"jsonrpc":"a","jsonrpc"  :"b"})", "duplicate field `jsonrpc` at line 1 column 26"},
      {R"({"jsonrpc":1,"id":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"jsonrpc":"2.0","id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"jsonrpc":"2.0","id":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      {R"({"jsonrpc":"2.0","id":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 25"},
      {R"({"jsonrpc":"2.0","id":[7]})", "invalid type: sequence, expected u64 at line 1 column 22"},
      {R"({"jsonrpc":"2.0","id":null})", "invalid type: null, expected u64 at line 1 column 26"},
      {"[]", "invalid length 0, expected struct Envelope with 4 elements at line 1 column 2"},
      {R"(["2.0"])", "invalid length 3, expected struct Envelope with 4 elements at line 1 column 7"},
      {R"(["2.0",1,null])", "invalid length 3, expected struct Envelope with 4 elements at line 1 column 14"},
      {"\"x\"", "invalid type: string \"x\", expected struct Envelope at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct Envelope at line 1 column 4"},
      {"-2", "invalid type: integer `-2`, expected struct Envelope at line 1 column 2"},
  };
  // Each case must fail as a shape fault, never as a syntax fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = kjson::from_text<Envelope>(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.fault);
    EXPECT_TRUE(r.error().is_shape());
  }
}

// These inputs fail in the text itself. For Envelope, a fifth array element at column 20 is
// reported as trailing characters after the record's four positions, not as a length fault.
TEST(RecordFromText, SyntaxFaults) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(["2.0",null,null,1,2])", "trailing characters at line 1 column 20"},
      {R"(["2.0",null,null,1,])", "trailing comma at line 1 column 20"},
      {R"({"jsonrpc":"2.0","id":1} x)", "trailing characters at line 1 column 26"},
      {R"({"jsonrpc":"2.0","id":1)", "EOF while parsing an object at line 1 column 23"},
      {R"({"jsonrpc":"2.0","x":[1,},"id":1})", "expected value at line 1 column 25"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    auto r = kjson::from_text<Envelope>(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), fault);
    // Syntax kind, in contrast with the shape faults checked in the test above.
    EXPECT_TRUE(r.error().is_syntax());
  }
}

// With track_path the reader prefixes each fault with member names and indices. An array-form
// Listing gives a path with no names, [0][0], for its first job's duplicate pid.
TEST(RecordFromText, NestedPathsWhenTracked) {
  kjson::ParseOptions tracked{.track_path = true};
  EXPECT_EQ(text_fault<Listing>(R"({"jobs":[{"pid":1},{"pid":"x"}]})", tracked),
            "jobs[1].pid: invalid type: string \"x\", expected i64 at line 1 column 29");
  // The inner [1,"n"] is an array-form Summary with two of its three positions, reported at the
  // closing bracket in column 16.
  EXPECT_EQ(text_fault<Listing>(R"({"jobs":[[1,"n"]]})", tracked),
            "jobs[0]: invalid length 2, expected struct Summary with 3 elements at line 1 column 16");
  EXPECT_EQ(text_fault<Listing>(R"({"jobs":[{"tags":["a",3]}]})", tracked),
            "jobs[0].tags[1]: invalid type: integer `3`, expected a string at line 1 column 23");
  EXPECT_EQ(text_fault<Listing>(R"([[{"pid":1,"pid":2}]])", tracked),
            "[0][0]: duplicate field `pid` at line 1 column 16");
  // A map where a list is expected is a container fault, so the position is column 8, the colon
  // before the brace.
  EXPECT_EQ(text_fault<Listing>(R"({"jobs":{}})", tracked),
            "jobs: invalid type: map, expected a sequence at line 1 column 8");
  // The same faults untracked carry only the position.
  EXPECT_EQ(text_fault<Listing>(R"({"jobs":[{"pid":1},{"pid":"x"}]})"),
            "invalid type: string \"x\", expected i64 at line 1 column 29");
}

// All members are optional, so an empty object leaves all three empty; in array form a null
// position likewise gives an empty optional.
TEST(RecordFromText, OptionalMembersAreRequiredByPosition) {
  auto obj = kjson::from_text<Summary>("{}");
  ASSERT_TRUE(obj.has_value());
  EXPECT_FALSE(obj->pid || obj->name || obj->tags);
  auto arr = kjson::from_text<Summary>(R"([null,"n",["a"]])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_FALSE(arr->pid.has_value());
  EXPECT_EQ(arr->name, "n");
  EXPECT_EQ(arr->tags, std::vector<std::string>{"a"});
  // Summary needs exactly three positions even though each member is optional.
  EXPECT_EQ(text_fault<Summary>("[1]"), "invalid length 1, expected struct Summary with 3 elements at line 1 column 3");
  // With one field, the message uses the singular "element".
  EXPECT_EQ(text_fault<Cancel>("[]"), "invalid length 0, expected struct Cancel with 1 element at line 1 column 2");
}

// An object-only record stops at the opening bracket itself, column 1 in "[true]". So even the
// unterminated "  [" is a shape fault at column 3 rather than an end-of-input syntax fault.
TEST(RecordFromText, ObjectOnlyRecordRejectsArrays) {
  auto ok = kjson::from_text<Flag>(R"({"on":true})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->on);
  const std::pair<std::string, std::string> cases[] = {
      {"[true]", "invalid type: sequence, expected struct Flag at line 1 column 1"},
      {"  [", "invalid type: sequence, expected struct Flag at line 1 column 3"},
      {R"([{"on":true}])", "invalid type: sequence, expected struct Flag at line 1 column 1"},
      {"\"on\"", "invalid type: string \"on\", expected struct Flag at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct Flag at line 1 column 1"},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    auto r = kjson::from_text<Flag>(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), fault);
    EXPECT_TRUE(r.error().is_shape());
  }
  // The same rejection from a parsed value carries no position.
  EXPECT_EQ(value_fault<Flag>("[true]"), "invalid type: sequence, expected struct Flag");
}

// From a value, a long array is reported as "expected fewer elements in array", where text reading
// would report trailing characters.
TEST(RecordFromValue, ShapeFaultsWithoutPosition) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `ok`"},
      {R"({"ok":null})", "invalid type: null, expected a boolean"},
      {R"({"ok":1})", "invalid type: integer `1`, expected a boolean"},
      {"[]", "invalid length 0, expected struct Cancel with 1 element"},
      {"[true,false]", "invalid length 2, expected fewer elements in array"},
      {"\"ok\"", "invalid type: string \"ok\", expected struct Cancel"},
      {"1.0", "invalid type: floating point `1.0`, expected struct Cancel"},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(value_fault<Cancel>(text), fault);
  }
  // A one-element array is a valid positional Cancel.
  auto one = kjson::from_value<Cancel>(json::array({true}));
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->ok);
}

TEST(RecordFromValue, MembersVisitedInKeyOrder) {
  // "name" sorts before "pid": its fault is the one reported.
  EXPECT_EQ(value_fault<Summary>(R"({"pid":"x","name":5})"), "invalid type: integer `5`, expected a string");
  // "jobs" sorts before "total", so the map-instead-of-list fault on jobs is the one reported.
  EXPECT_EQ(value_fault<Listing>(R"({"jobs":{},"total":1})"), "invalid type: map, expected a sequence");
  // Each element of jobs must be a Summary, so a string element is a wrong-kind fault naming the
  // record.
  EXPECT_EQ(value_fault<Listing>(R"({"jobs":["s"]})"), "invalid type: string \"s\", expected struct Summary");
  // Array form from a value: [] fills jobs with an empty but present list, and 4 fills total.
  auto l = kjson::from_value<Listing>(json::parse(R"([[], 4])"));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->jobs->size(), 0u);
  EXPECT_EQ(l->total, 4);
}

// Each row gives the expected fault, or an empty string, for i64, u64 and i8. Any floating-point
// text is a wrong kind even when its value is whole, so 1e3 shows as `1000.0`. 9223372036854775808
// fits u64 but not i64.
TEST(ValueKinds, IntegerRangesAndKinds) {
  struct Case {
    std::string text;
    std::string i64;
    std::string u64;
    std::string i8;
  };
  const Case cases[] = {
      {"5", "", "", ""},
      {"-128", "", "invalid value: integer `-128`, expected u64", ""},
      {"200", "", "", "invalid value: integer `200`, expected i8"},
      {"-129", "", "invalid value: integer `-129`, expected u64", "invalid value: integer `-129`, expected i8"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64", "",
       "invalid value: integer `9223372036854775808`, expected i8"},
      {"2.0", "invalid type: floating point `2.0`, expected i64", "invalid type: floating point `2.0`, expected u64",
       "invalid type: floating point `2.0`, expected i8"},
      {"1e3", "invalid type: floating point `1000.0`, expected i64",
       "invalid type: floating point `1000.0`, expected u64", "invalid type: floating point `1000.0`, expected i8"},
      {"true", "invalid type: boolean `true`, expected i64", "invalid type: boolean `true`, expected u64",
       "invalid type: boolean `true`, expected i8"},
  };
  // Cuts the " at line ..." suffix so that faults from text can be compared with faults from
  // values, which have no position.
  auto strip = [](std::string s) { return s.substr(0, s.find(" at line")); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto i = kjson::from_text<std::int64_t>(c.text);
    EXPECT_EQ(i ? "" : strip(i.error().to_string()), c.i64);
    auto u = kjson::from_text<std::uint64_t>(c.text);
    EXPECT_EQ(u ? "" : strip(u.error().to_string()), c.u64);
    auto b = kjson::from_text<std::int8_t>(c.text);
    EXPECT_EQ(b ? "" : strip(b.error().to_string()), c.i8);
    // The same verdicts from a value in memory.
    json v = json::parse(c.text);
    auto vi = kjson::from_value<std::int64_t>(v);
    EXPECT_EQ(vi ? "" : vi.error().to_string(), c.i64);
    auto vb = kjson::from_value<std::int8_t>(v);
    EXPECT_EQ(vb ? "" : vb.error().to_string(), c.i8);
  }
  // -128 is the lowest i8 and is accepted, while -129 faults above.
  EXPECT_EQ(*kjson::from_text<std::int8_t>("-128"), -128);
  EXPECT_EQ(*kjson::from_value<std::int64_t>(json(std::int64_t{42})), 42);
}

// Floats accept integer texts as well as decimal ones; only non-numbers fault.
TEST(ValueKinds, FloatsAcceptEveryNumber) {
  EXPECT_EQ(*kjson::from_text<float>("1"), 1.0f);
  EXPECT_EQ(*kjson::from_text<float>("-3"), -3.0f);
  EXPECT_EQ(*kjson::from_text<double>("0.1"), 0.1);
  EXPECT_EQ(*kjson::from_value<float>(json(0.5)), 0.5f);
  // Beyond the float range: infinite, as round-to-nearest gives, not undefined.
  EXPECT_EQ(*kjson::from_text<float>("1e300"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*kjson::from_text<float>("-1e39"), -std::numeric_limits<float>::infinity());
  // The largest float's text, and a value just above it, both give the largest float. Only values
  // well past the range, like 1e300, become infinite.
  EXPECT_EQ(*kjson::from_text<float>("3.4028235e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(*kjson::from_text<float>("3.40282356e38"), std::numeric_limits<float>::max());
  // Values below the smallest float come out as zero, not as a fault.
  EXPECT_EQ(*kjson::from_text<float>("1e-50"), 0.0f);
  // A quoted number is a string, not a number; the fault names the target as f32.
  EXPECT_EQ(text_fault<float>("\"1\""), "invalid type: string \"1\", expected f32 at line 1 column 3");
  EXPECT_EQ(value_fault<double>("null"), "invalid type: null, expected f64");
}

TEST(ValueKinds, ListsAndOptionals) {
  auto v = kjson::from_text<std::vector<std::optional<std::string>>>(R"(["a",null,"\u00e9"])");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0], "a");
  EXPECT_FALSE((*v)[1].has_value());
  EXPECT_EQ((*v)[2], "\xC3\xA9");
  // A container fault is placed before the opening brace, and nothing has been read yet, so the
  // column is 0.
  EXPECT_EQ(text_fault<std::vector<std::string>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(text_fault<std::vector<std::string>>("[\"a\",1]"),
            "invalid type: integer `1`, expected a string at line 1 column 6");
  // A missing comma is a syntax fault found by the reader before any element type matters.
  EXPECT_EQ(text_fault<std::vector<std::string>>("[\"a\" \"b\"]"), "expected `,` or `]` at line 1 column 6");
  EXPECT_EQ(value_fault<std::vector<std::string>>("{\"a\":1}"), "invalid type: map, expected a sequence");
}

TEST(ValueKinds, FoundNamesEscapeStringsAndShowShortestFloats) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\"b\\c\n\t\u0001")", R"(invalid type: string "a\"b\\c\n\t\u{1}", expected a boolean)"},
      {"1.50", "invalid type: floating point `1.5`, expected a boolean"},
      {"-0", "invalid type: floating point `-0.0`, expected a boolean"},
      {"1e-7", "invalid type: floating point `0.0000001`, expected a boolean"},
      {"1e20", "invalid type: floating point `100000000000000000000.0`, expected a boolean"},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(value_fault<bool>(text), fault);
  }
}

}  // namespace
