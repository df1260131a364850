/*
 * Tests how OpenRpcTransport::parse_rpc_response turns reply text into a result or an error, the
 * nesting limit of its JSON reader, and the exact bytes transport::write_request emits. outcome
 * reduces each reply to one string, so every table row states the whole result. The parse table is
 * grouped by which decision is reached: an error member first, then a result, then neither. Faults
 * in the reply envelope carry a line and column. Faults in the result's shape carry none, because
 * the result is decoded against the record only after the envelope has been read.
 */
#include <gtest/gtest.h>

#include <string>

#include "openrpc/transport.h"

namespace reply_test {

// A result record of one required field, like the process manager's cancel reply.
struct Ok {
  // The cases show that an empty result object fails with missing field `ok`, so this default is
  // never what a reply reads as false.
  bool ok = false;
};
// Found by kjson through the type_identity overload. "Ok" is the name that result-shape errors
// cite, as in "expected struct Ok". The static record is built once, so the returned reference
// stays valid.
const kjson::Record<Ok>& kjson_record(std::type_identity<Ok>) {
  static const kjson::Record<Ok> record{"Ok", {kjson::field<&Ok::ok>("ok")}};
  return record;
}

// A params record with members in a fixed, non-alphabetical order.
struct Params {
  std::string b;
  std::int64_t a = 0;
  // Writes b before a, in declaration order, which lets the write_request cases show that members
  // are emitted as written and not sorted.
  void write_json(std::string& out) const { kjson::ObjectWriter(out).string("b", b).integer("a", a); }
};

}  // namespace reply_test

namespace openrpc {
namespace {

using reply_test::Ok;

// Gives "ok true" or "ok false" for a parsed result, otherwise the error's display text, so
// success and failure compare as plain strings.
std::string outcome(std::string_view text) {
  auto parsed = OpenRpcTransport::parse_rpc_response<Ok>(text);
  if (!parsed) return parsed.error().display();
  return parsed->ok ? "ok true" : "ok false";
}

// Nests empty arrays, each adding one level of depth; nested(3) is "[[[]]]".
std::string nested(int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

// The jsonrpc value and the id's value are not checked beyond their types. A reply may also be a
// four-element array in the order jsonrpc, result, error, id. A null result with no error counts
// as neither. Error data of null is dropped, and object data is printed with sorted keys. An error
// may be a two- or three-element array. Numeric types are strict: id must fit u64 and code must
// fit i64.
TEST(ParseRpcResponse, DecisionOrderAndFaultTexts) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Shared prefix of every envelope fault; the rest names the fault and where it was found.
  const std::string fail = "Deserialization error: Failed to parse response: ";
  const Case cases[] = {
      // Accepted forms.
      {R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})", "ok true"},
      {R"({"id":7,"result":{"ok":false},"jsonrpc":"2.0"})", "ok false"},
      {R"({"jsonrpc":"1.0","result":{"ok":true},"id":99})", "ok true"},  // neither checked
      {R"({"jsonrpc":"2.0","extra":[1,{"y":null}],"result":{"ok":true},"id":1})", "ok true"},
      {" \t\r\n{\"jsonrpc\":\"2.0\",\"result\":{\"ok\":true},\"id\":1} \n", "ok true"},
      {R"(["2.0",{"ok":true},null,1])", "ok true"},
      {R"({"jsonrpc":"2.0","result":{"ok":true},"error":null,"id":1})", "ok true"},
      {R"({"jsonrpc":"2.0","result":{"ok":true,"ok":false},"id":1})", "ok false"},  // later key wins inside the result
      // The error member wins over any result.
      {R"({"jsonrpc":"2.0","result":{"ok":true},"error":{"code":-1,"message":"m"},"id":1})", "RPC error -1: m"},
      {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":[1,2]},"id":1})",
       "RPC error -32601: Method not found (data: [1,2])"},
      {R"({"jsonrpc":"2.0","error":{"code":5,"message":"m","data":null},"id":1})", "RPC error 5: m"},
      {R"({"jsonrpc":"2.0","error":{"data":{"b":1.5,"a":"x"},"message":"m","code":-2,"more":0},"id":1})",
       R"(RPC error -2: m (data: {"a":"x","b":1.5}))"},
      {R"({"jsonrpc":"2.0","error":[-1,"m"],"id":1})", "RPC error -1: m"},
      {R"({"jsonrpc":"2.0","error":[-1,"m",true],"id":1})", "RPC error -1: m (data: true)"},
      // Neither.
      {R"({"jsonrpc":"2.0","id":1})", "Invalid response: Response contains neither result nor error"},
      {R"({"jsonrpc":"2.0","result":null,"id":1})", "Invalid response: Response contains neither result nor error"},
      {R"(["2.0",null,null,1])", "Invalid response: Response contains neither result nor error"},
      // The envelope does not read.
      {"", fail + "EOF while parsing a value at line 1 column 0"},
      {"   ", fail + "EOF while parsing a value at line 1 column 3"},
      {"42", fail + "invalid type: integer `42`, expected struct JsonRpcResponse at line 1 column 2"},
      {R"("x")", fail + "invalid type: string \"x\", expected struct JsonRpcResponse at line 1 column 3"},
      {R"({"result":{"ok":true},"id":1})", fail + "missing field `jsonrpc` at line 1 column 29"},
      {R"({"result":{"ok":true}})", fail + "missing field `jsonrpc` at line 1 column 22"},
      {R"({"jsonrpc":"2.0","result":{"ok":true}})", fail + "missing field `id` at line 1 column 38"},
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":1})", fail + "duplicate field `jsonrpc` at line 1 column 26"},
      {R"({"jsonrpc":2,"id":1})", fail + "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"jsonrpc":"2.0","id":null})", fail + "invalid type: null, expected u64 at line 1 column 26"},
      {R"({"jsonrpc":"2.0","id":"1"})", fail + "invalid type: string \"1\", expected u64 at line 1 column 25"},
      {R"({"jsonrpc":"2.0","id":-1})", fail + "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"jsonrpc":"2.0","id":1.5})", fail + "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      {R"({"jsonrpc":"2.0","id":1e2})",
       fail + "invalid type: floating point `100.0`, expected u64 at line 1 column 25"},
      {R"({"jsonrpc":"2.0","result":{"ok":true},"id":1} x)", fail + "trailing characters at line 1 column 47"},
      {"[]", fail + "invalid length 0, expected struct JsonRpcResponse with 4 elements at line 1 column 2"},
      {R"(["2.0",{"ok":true}])",
       fail + "invalid length 3, expected struct JsonRpcResponse with 4 elements at line 1 column 19"},
      {R"(["2.0",{"ok":true},null,1,5])", fail + "trailing characters at line 1 column 27"},
      {R"({"jsonrpc":"2.0","error":{"code":1},"id":1})", fail + "missing field `message` at line 1 column 35"},
      {R"({"jsonrpc":"2.0","error":{"message":"m"},"id":1})", fail + "missing field `code` at line 1 column 40"},
      {R"({"jsonrpc":"2.0","error":"boom","id":1})",
       fail + "invalid type: string \"boom\", expected struct JsonRpcError at line 1 column 31"},
      {R"({"jsonrpc":"2.0","error":[],"id":1})",
       fail + "invalid length 0, expected struct JsonRpcError with 3 elements at line 1 column 27"},
      {R"({"jsonrpc":"2.0","error":[-1],"id":1})",
       fail + "invalid length 1, expected struct JsonRpcError with 3 elements at line 1 column 29"},
      {R"({"jsonrpc":"2.0","error":[-1,"m",null,4],"id":1})", fail + "trailing characters at line 1 column 39"},
      {R"({"jsonrpc":"2.0","error":{"code":9223372036854775808,"message":"m"},"id":1})",
       fail + "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
      {R"({"jsonrpc":"2.0","error":{"code":1.0,"message":"m"},"id":1})",
       fail + "invalid type: floating point `1.0`, expected i64 at line 1 column 36"},
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","message":"n"},"id":1})",
       fail + "duplicate field `message` at line 1 column 58"},
      {"{\"jsonrpc\":\"2.0\",\n\"id\":x}", fail + "expected value at line 2 column 6"},
      {R"({"jsonrpc":"2.0","result":{"ok":true})", fail + "EOF while parsing an object at line 1 column 37"},
      // The result does not fit the record: no position.
      {R"({"jsonrpc":"2.0","result":{},"id":1})",
       "Deserialization error: Failed to deserialize result: missing field `ok`"},
      {R"({"jsonrpc":"2.0","result":{"ok":null},"id":1})",
       "Deserialization error: Failed to deserialize result: invalid type: null, expected a boolean"},
      {R"({"jsonrpc":"2.0","result":[true,1],"id":1})",
       "Deserialization error: Failed to deserialize result: invalid length 2, expected fewer elements in array"},
      {R"({"jsonrpc":"2.0","result":[],"id":1})",
       "Deserialization error: Failed to deserialize result: invalid length 0, expected struct Ok with 1 element"},
      {R"({"jsonrpc":"2.0","result":"yes","id":1})",
       "Deserialization error: Failed to deserialize result: invalid type: string \"yes\", expected struct Ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

// Depth counts the reply as level 1 and the result as level 2. nested(125) adds 125 levels, giving
// 127 and passing. nested(126) gives 128 and fails while the envelope is read, so the result
// record is never reached.
TEST(ParseRpcResponse, NestingIsLimitedTo127Levels) {
  // The reply is the first level and the result object the second.
  const std::string deepest_ok = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"x":)" + nested(125) + "}}";
  EXPECT_EQ(outcome(deepest_ok), "ok true");
  const std::string too_deep = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"x":)" + nested(126) + "}}";
  EXPECT_TRUE(outcome(too_deep).starts_with(
      "Deserialization error: Failed to parse response: recursion limit exceeded at line 1 column"))
      << outcome(too_deep);
}

TEST(WriteRequest, MembersInFixedOrderWithoutWhiteSpace) {
  using reply_test::Params;
  struct Case {
    transport::JsonRpcRequest<Params> request;
    std::string bytes;
  };
  const Case cases[] = {
      {{"job.status", {"x", -5}, 1}, R"({"jsonrpc":"2.0","method":"job.status","params":{"b":"x","a":-5},"id":1})"},
      {{"m", {"q\"\\\n\x01\xC3\xA9", 0}, 18446744073709551615u},
       R"({"jsonrpc":"2.0","method":"m","params":{"b":"q\"\\\n\u0001)"
       "\xC3\xA9"
       R"(","a":0},"id":18446744073709551615})"},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::write_request(c.request), c.bytes);
}

}  // namespace
}  // namespace openrpc
