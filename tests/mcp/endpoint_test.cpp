// POST /mcp over the socket: how a body is read, and what each protocol method answers.
#include <gtest/gtest.h>

#include <string>

#include "mcp_test_server.h"

namespace kavo::testing {
namespace {

namespace http = boost::beast::http;

// A 400 reply carries the first prefix when the body is not JSON at all. A 422 reply carries the
// second when the body is JSON but does not fit the request shape. Each message continues with the
// parser's text and a line and column.
constexpr const char* k400 = "Failed to parse the request body as JSON: ";
constexpr const char* k422 = "Failed to deserialize the JSON body into the target type: ";

// Each test gets its own in-process server. post_mcp opens a new connection for every call, so
// cases do not share a connection.
class McpEndpoint : public ::testing::Test {
 protected:
  McpServer server;
};

TEST_F(McpEndpoint, BodyToStatusAndReply) {
  // content_type defaults to JSON. The "no content type" case passes an empty string in its place.
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string reply;
    const char* content_type = "application/json";
  };
  // The same reply is expected whatever the client sends in params: protocolVersion stays the
  // server's own and is not echoed back.
  const std::string initialize_reply =
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"kavo-embedder","version":"0.5.0"}}})";
  // Ids: null counts as no id (the reply omits it), 0 is kept, object ids come back with sorted
  // keys, and 1.50 becomes 1.5. Any string is accepted for jsonrpc, and the reply always says 2.0.
  // Duplicate known fields get 422, but duplicate unknown ones ("x") pass. Columns point at the
  // token where parsing stopped. In the missing-jsonrpc case, {"id":1,"method":"ping"} is 24
  // bytes, so column 24 is the closing brace. In the duplicate-method case, the second "method"
  // key ends at byte 48.
  const Case cases[] = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", 200, initialize_reply},
      {"initialize ignores its params",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01",)"
       R"("capabilities":{},"clientInfo":{"name":"x","version":"1"}}})",
       200, initialize_reply},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 200,
       R"({"jsonrpc":"2.0","result":{}})"},
      {"notification with an id", R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", 200,
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"id null is no id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, R"({"jsonrpc":"2.0","result":{}})"},
      {"id 0 is an id", R"({"jsonrpc":"2.0","id":0,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {"string id", R"({"jsonrpc":"2.0","id":"a","method":"ping"})", 200, R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {"object id sorted", R"({"jsonrpc":"2.0","id":{"b":1,"a":2},"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":{"a":2,"b":1},"result":{}})"},
      {"id 1.50", R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"members in any order", R"({"method":"ping","id":2,"jsonrpc":"2.0"})", 200,
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"missing jsonrpc", R"({"id":1,"method":"ping"})", 422,
       std::string(k422) + "missing field `jsonrpc` at line 1 column 24"},
      {"missing method", R"({"jsonrpc":"2.0","id":1})", 422,
       std::string(k422) + "missing field `method` at line 1 column 24"},
      {"numeric method", R"({"jsonrpc":"2.0","id":1,"method":3})", 422,
       std::string(k422) + "method: invalid type: integer `3`, expected a string at line 1 column 34"},
      {"numeric jsonrpc", R"({"jsonrpc":2,"method":"ping"})", 422,
       std::string(k422) + "jsonrpc: invalid type: integer `2`, expected a string at line 1 column 12"},
      {"duplicate member", R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"ping"})", 422,
       std::string(k422) + "duplicate field `method` at line 1 column 48"},
      {"duplicate id", R"({"jsonrpc":"2.0","id":1,"method":"ping","id":2})", 422,
       std::string(k422) + "duplicate field `id` at line 1 column 44"},
      {"method names are case-sensitive", R"({"jsonrpc":"2.0","id":7,"method":"Ping"})", 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
      {"unknown method without an id", R"({"jsonrpc":"2.0","method":"tools/list "})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: tools/list "}})"},
      {"ping params null", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"ping params true", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":true})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"ping params number", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":-2.5})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"ping params string", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"ping params array", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1,{"a":[]}]})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"ping params object", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{}}})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"extra members ignored", R"({"jsonrpc":"2.0","id":1,"method":"ping","extra":{"a":[1,2]},"x":1,"x":2})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"trailing text not examined", R"({"jsonrpc":"2.0","id":1,"method":"ping"} ]]] not json)", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"no content type", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 415,
       "Expected request with `Content-Type: application/json`", ""},
      {"text/plain", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 415,
       "Expected request with `Content-Type: application/json`", "text/plain"},
      {"+json media type", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/vnd.mcp+JSON; charset=utf-8"},
      {"unfinished object", "{", 400, std::string(k400) + "EOF while parsing an object at line 1 column 1"},
      {"empty body", "", 400, std::string(k400) + "EOF while parsing a value at line 1 column 0"},
      {"malformed member", R"({"jsonrpc":"2.0","id":1,"method":"ping","x":[1,})", 400,
       std::string(k400) + "x[1]: expected value at line 1 column 48"},
      {"array body", R"(["2.0",1,"ping"])", 422,
       std::string(k422) + "invalid type: sequence, expected struct McpRequest at line 1 column 1"},
      {"batch body", R"( [{"jsonrpc":"2.0","id":1,"method":"ping"}])", 422,
       std::string(k422) + "invalid type: sequence, expected struct McpRequest at line 1 column 2"},
      {"string body", R"("ping")", 422,
       std::string(k422) + "invalid type: string \"ping\", expected struct McpRequest at line 1 column 6"},
      {"number body", "7", 422,
       std::string(k422) + "invalid type: integer `7`, expected struct McpRequest at line 1 column 1"},
      {"null body", "null", 422,
       std::string(k422) + "invalid type: null, expected struct McpRequest at line 1 column 4"},
  };
  // Each case goes through post_mcp, so it has a fresh connection and no case can see another's
  // effects.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = server.post_mcp(tc.body, tc.content_type);
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res.body(), tc.reply);
    // Every reply carries the wildcard CORS header, including 4xx replies.
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    // JSON-RPC errors such as "Method not found" still come back as 200 with JSON. Every non-200
    // reply is a bare plain-text message with a charset, not a JSON-RPC error object.
    EXPECT_EQ(res[http::field::content_type], tc.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
}

TEST_F(McpEndpoint, BodySizeLimit) {
  // Builds a valid ping whose total length is exactly `size`, padding it with an unknown "pad"
  // member that the server ignores. `size` must be at least the head and tail lengths together.
  auto body_of_size = [](std::size_t size) {
    std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  // A body of exactly this many bytes is still read and answered normally. One byte more is
  // refused below.
  auto at_limit = server.post_mcp(body_of_size(2'097'152));
  EXPECT_EQ(at_limit.result_int(), 200);
  EXPECT_EQ(at_limit.body(), R"({"jsonrpc":"2.0","id":1,"result":{}})");

  TestConnection c(server.path());
  // The oversized body is refused before any JSON is read, with 413 and a plain-text message that
  // still carries the CORS header.
  auto over = c.roundtrip(post("/mcp", body_of_size(2'097'153)));
  EXPECT_EQ(over.result_int(), 413);
  EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over[http::field::access_control_allow_origin], "*");
}

TEST_F(McpEndpoint, NoStateBetweenMessages) {
  // tools/list and tools/call need no initialize first, and one connection serves them in turn.
  TestConnection c(server.path());
  auto list = c.roundtrip(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(list.result_int(), 200);
  auto again = c.roundtrip(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  // Every tools/list here uses id 1. The id is echoed in the reply, so identical ids are needed
  // for the bodies to compare equal byte for byte.
  EXPECT_EQ(again.body(), list.body());
  auto init = c.roundtrip(post("/mcp", R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"));
  EXPECT_EQ(init.result_int(), 200);
  // A tools/list sent after initialize on the same connection returns the same catalogue, so
  // initialize changes nothing the list depends on.
  EXPECT_EQ(c.roundtrip(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")).body(), list.body());
}

}  // namespace
}  // namespace kavo::testing
