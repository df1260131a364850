// Reading a JSON-RPC request body and writing the reply envelope.

#include <string>

#include <gtest/gtest.h>

#include "kjson/kjson.h"
#include "rpc.h"

namespace {

using kavo::rpc::JsonRpcRequest;
using kavo::rpc::JsonRpcResponse;
using kavo::rpc::RpcError;
using nlohmann::json;

// A body is either an object or an array in the order [jsonrpc, id, method, params], where params
// is optional and defaults to null. jsonrpc is not checked against a version, so "1.0" and ""
// pass. id may be any JSON value. Escapes in keys are decoded, unknown members are ignored, and
// text after the first complete value is not read.
TEST(RequestBody, AcceptedForms) {
  struct Case {
    std::string body;
    std::string jsonrpc;
    json id;
    std::string method;
    json params;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"health"})", "2.0", 1, "health", nullptr},
      {R"(["2.0",1,"health"])", "2.0", 1, "health", nullptr},
      {R"(["2.0",1,"health",[1,2]])", "2.0", 1, "health", json::array({1, 2})},
      {R"({"method":"m","params":{"a":1},"id":"abc","jsonrpc":"1.0"})", "1.0", "abc", "m", {{"a", 1}}},
      {R"({"jsonrpc":"","id":null,"method":"x","params":null})", "", nullptr, "x", nullptr},
      {R"({"jsonrpc":"2.0","id":{"b":1,"a":2},"method":"m","extra":{"a":[1,2]}})",
       "2.0",
       {{"a", 2}, {"b", 1}},
       "m",
       nullptr},
      {R"({"jsonrpc":"2.0","id":1.50,"\u006dethod":"es\u0063aped"})", "2.0", 1.5, "escaped", nullptr},
      {" \r\n\t{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"} and then more text {", "2.0", 1, "m", nullptr},
      {R"(["2.0",1,"m"] trailing)", "2.0", 1, "m", nullptr},
  };
  // Comparing id and params as json values makes key order and number spelling irrelevant; 1.50
  // compares equal to 1.5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = JsonRpcRequest::from_body(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->jsonrpc, c.jsonrpc);
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->params, c.params);
  }
}

// Type, missing-field, duplicate and length faults are shape faults, while malformed text is not,
// and that includes a fifth array element. Messages end with the line and column where reading
// stopped. For example, {"jsonrpc":"2.0","method":"health"} is 35 characters long, so the missing
// id is reported at column 35, the closing brace. A path prefix names the member, with escapes
// already decoded, as in params.k.
TEST(RequestBody, Rejections) {
  struct Case {
    std::string body;
    bool shape;  // answered 422, else 400
    std::string message;
  };
  const Case cases[] = {
      {"", false, "EOF while parsing a value at line 1 column 0"},
      {"  \n ", false, "EOF while parsing a value at line 2 column 1"},
      {"null", true, "invalid type: null, expected struct JsonRpcRequest at line 1 column 4"},
      {"\"health\"", true, "invalid type: string \"health\", expected struct JsonRpcRequest at line 1 column 8"},
      {"42", true, "invalid type: integer `42`, expected struct JsonRpcRequest at line 1 column 2"},
      {R"({"jsonrpc":2,"id":1,"method":"health"})", true,
       "jsonrpc: invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", true,
       "method: invalid type: integer `5`, expected a string at line 1 column 34"},
      {R"({"jsonrpc":"2.0","method":"health"})", true, "missing field `id` at line 1 column 35"},
      {R"({"id":1})", true, "missing field `jsonrpc` at line 1 column 8"},
      {R"({"jsonrpc":"2.0","id":1})", true, "missing field `method` at line 1 column 24"},
      {R"({"jsonrpc":"2.0","id":1,"method":"a","method":"b"})", true, "duplicate field `method` at line 1 column 45"},
      {R"(["2.0",1])", true, "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 9"},
      {"[]", true, "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 column 2"},
      {R"(["2.0",1,"m",null,5])", false, "trailing characters at line 1 column 19"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"health"}])", true,
       "[0]: invalid type: map, expected a string at line 1 column 1"},
      {R"(["2.0",1,7])", true, "[2]: invalid type: integer `7`, expected a string at line 1 column 10"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":[1,}]})", false,
       "params[1]: expected value at line 1 column 50"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","par\u0061ms":{"k":tru}})", false,
       "params.k: expected ident at line 1 column 60"},
      {R"({"jsonrpc":"2.0","id":1,"extra":[1 2],"method":"m"})", false,
       "extra: expected `,` or `]` at line 1 column 36"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m")", false, "EOF while parsing an object at line 1 column 36"},
      {R"({"jsonrpc":"2.0" "id":1})", false, "expected `,` or `}` at line 1 column 18"},
      {"{\"jsonrpc\":\"2.0\",\n\"id\":\"\xff\"}", false, "id: invalid unicode code point at line 2 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = JsonRpcRequest::from_body(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().is_shape(), c.shape);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

// Nests params as `levels` empty arrays, one inside another, so a test can control depth exactly.
std::string request_with_params_depth(int levels) {
  return R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + std::string(levels, '[') + std::string(levels, ']') +
         "}";
}

TEST(RequestBody, NestingCountsTheRequestAsFirstLevel) {
  // Request object (1) + 126 levels of params = 127: read.
  auto ok = JsonRpcRequest::from_body(request_with_params_depth(126));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  auto deep = JsonRpcRequest::from_body(request_with_params_depth(127));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().is_syntax());
  // A depth overflow counts as a syntax fault, not a shape fault.
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  std::string path = "params";
  // The 127th params array sits at index 0 of the 126th, which gives 126 "[0]" steps in the path.
  for (int i = 0; i < 126; ++i) path += "[0]";
  EXPECT_EQ(deep.error().path(), path);
  // The prefix before params' value is 46 characters, so the 127th '[' is at column 46 + 127 =
  // 173.
  EXPECT_EQ(deep.error().column(), 46u + 127u);
}

// The envelope always writes jsonrpc, then id, then result or error. Object keys inside result and
// id come out ascending, method_not_found prefixes "Method not found: ", and quotes in the message
// are escaped.
TEST(ReplyEnvelope, MembersInFixedOrder) {
  EXPECT_EQ(JsonRpcResponse::success(1, json({{"status", "ok"}, {"a", 1}})).to_json(),
            R"({"jsonrpc":"2.0","id":1,"result":{"a":1,"status":"ok"}})");
  EXPECT_EQ(JsonRpcResponse::success("abc", nullptr).to_json(), R"({"jsonrpc":"2.0","id":"abc","result":null})");
  EXPECT_EQ(JsonRpcResponse::failure(nullptr, RpcError::method_not_found("No.Such\"x")).to_json(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: No.Such\"x"}})");
  EXPECT_EQ(JsonRpcResponse::failure(json::parse(R"({"b":1,"a":2.0})"), RpcError{-32602, "Invalid docs: x"}).to_json(),
            R"({"jsonrpc":"2.0","id":{"a":2.0,"b":1},"error":{"code":-32602,"message":"Invalid docs: x"}})");
}

TEST(ReplyEnvelope, EchoedIdComesBackAsAValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.50", "1.5"},
      {"1e2", "100.0"},
      {"-0", "-0.0"},
      {"\"\\u0041\"", "\"A\""},
      {"18446744073709551615", "18446744073709551615"},
      {"{\"b\":1,\"a\":[true]}", "{\"a\":[true],\"b\":1}"},
  };
  for (const auto& [sent, back] : cases) {
    SCOPED_TRACE(sent);
    auto r = JsonRpcRequest::from_body(R"({"jsonrpc":"2.0","method":"m","id":)" + sent + "}");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(JsonRpcResponse::success(r->id, true).to_json(),
              R"({"jsonrpc":"2.0","id":)" + back + R"(,"result":true})");
  }
}

// The name is neither trimmed nor changed, so its surrounding spaces stay in the message.
TEST(RpcErrorRecord, MethodNotFoundKeepsTheNameAsGiven) {
  RpcError e = RpcError::method_not_found(" Health ");
  EXPECT_EQ(e.code, -32601);
  EXPECT_EQ(e.message, "Method not found:  Health ");
}

}  // namespace
