// Parameter normalisation and the named-only readers of logs.get and logs.stream.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/params.h"

namespace kavo::params {
namespace {

using nlohmann::json;
// The position of each name here is its slot in the positional list, so an object such as
// {"namespace":"docs","query":"x"} becomes "x" in slot 0, "docs" in slot 2 and null in the other
// three slots.
constexpr std::string_view kSearchNames[] = {"query", "top_k", "namespace", "rerank", "filters"};

// If normalisation fails, this records a test failure naming the params and returns an empty list,
// so the table below reports a mismatch instead of throwing from value().
std::vector<json> normalized(const char* params_text) {
  auto result = normalize_params(json::parse(params_text), kSearchNames);
  EXPECT_TRUE(result.has_value()) << params_text;
  return result.value_or(std::vector<json>{});
}

// Objects become a list exactly as long as kSearchNames, with unknown or differently cased keys
// dropped and missing keys as null. Arrays pass through at their own length, and null params give
// an empty list.
TEST(NormalizeParams, Table) {
  struct Case {
    const char* params;
    const char* expected;  // the positional list as a JSON array
  };
  const Case cases[] = {
      {R"({"namespace":"docs","query":"x"})", R"(["x",null,"docs",null,null])"},
      {R"(["x",3])", R"(["x",3])"},                                      // shorter than the names: kept short
      {R"(["x",3,"docs",true,{},99])", R"(["x",3,"docs",true,{},99])"},  // longer: kept long
      {R"({"Query":"x"})", R"([null,null,null,null,null])"},             // keys match case-sensitively
      {R"({"query":null})", R"([null,null,null,null,null])"},
      {R"({})", R"([null,null,null,null,null])"},
      {R"({"query":"x","extra":1})", R"(["x",null,null,null,null])"},
      {R"({"filters":{"a":"b"},"rerank":false,"top_k":5})", R"([null,5,null,false,{"a":"b"}])"},
      {R"([])", R"([])"},
      {R"([1,"a",null])", R"([1,"a",null])"},  // element types are not looked at
      {R"(null)", R"([])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.params);
    EXPECT_EQ(json(normalized(tc.params)), json::parse(tc.expected));
  }
}

// Only arrays, objects and null get past normalisation; every other JSON value gives the
// invalid-params code -32602 with one fixed message.
TEST(NormalizeParams, ScalarsAreRejected) {
  for (const char* params : {R"("x")", "5", "true", "-1.5"}) {
    auto result = normalize_params(json::parse(params), kSearchNames);
    ASSERT_FALSE(result.has_value()) << params;
    EXPECT_EQ(result.error().code, -32602);
    EXPECT_EQ(result.error().message, "params must be an array or object");
  }
}

// A member is kept only when its JSON type fits. nlohmann parses 5.0 and 5e0 as floats and -1 as a
// signed integer, so none of them counts as a limit, while the largest uint64 value is kept whole.
// Params that are not an object leave every field empty.
TEST(LogsGetRequest, OnlyFittingMembersOfAnObjectCount) {
  struct Case {
    const char* params;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> operation, ns, status;
  };
  const Case cases[] = {
      {R"({"limit":5,"operation":"search","namespace":"docs","status":"completed"})", 5, "search", "docs", "completed"},
      {R"({"limit":18446744073709551615})", 18446744073709551615ull, {}, {}, {}},
      {R"({"limit":5.0})", {}, {}, {}, {}},
      {R"({"limit":5e0})", {}, {}, {}, {}},
      {R"({"limit":-1})", {}, {}, {}, {}},
      {R"({"limit":"5"})", {}, {}, {}, {}},
      {R"({"operation":3,"namespace":null,"status":["x"]})", {}, {}, {}, {}},
      {R"(["x"])", {}, {}, {}, {}},
      {R"(null)", {}, {}, {}, {}},
      {R"(7)", {}, {}, {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.params);
    auto request = read_logs_get_request(json::parse(tc.params));
    EXPECT_EQ(request.limit, tc.limit);
    EXPECT_EQ(request.operation, tc.operation);
    EXPECT_EQ(request.namespace_name, tc.ns);
    EXPECT_EQ(request.status, tc.status);
  }
}

// since_id follows the same rule as limit: zero is a real value, while strings, negatives,
// fractions and non-object params all give no value.
TEST(LogsStreamSinceId, SameRuleAsLimit) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"({"since_id":7})", 7},
      {R"({"since_id":0})", 0},
      {R"({"since_id":"7"})", {}},
      {R"({"since_id":-3})", {}},
      {R"({"since_id":7.5})", {}},
      {R"([7])", {}},
      {R"(null)", {}},
  };
  for (const auto& [params, expected] : cases) EXPECT_EQ(read_since_id(json::parse(params)), expected) << params;
}

}  // namespace
}  // namespace kavo::params
