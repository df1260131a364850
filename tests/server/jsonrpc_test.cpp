// The JSON-RPC envelope over HTTP: body rules, rejection replies and the reply's form.
#include <gtest/gtest.h>

#include <string>

#include "http_test_client.h"
#include "in_process_server.h"
#include "server/routes.h"
#include "state.h"
#include "test_state.h"
#include "test_methods.h"

namespace kavo::testing {
namespace {

namespace http = boost::beast::http;

class Envelope : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each test gets its own server, socket and
  // temporary directory.
  InProcessServer server{server::build_routes(test_state(), test_methods())};

  // Opens a new connection for every call, so no case sees connection state left by an earlier
  // one.
  Response rpc(std::string_view body, std::string_view content_type = "application/json",
               std::string_view target = "/rpc") {
    TestConnection c(server.path());
    return c.roundtrip(post(target, body, content_type));
  }
};

constexpr const char* kHealthReply = R"({"jsonrpc":"2.0","id":1,"result":{"status":"ok"}})";

TEST_F(Envelope, AcceptedBodies) {
  struct Case {
    const char* body;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"health"})", kHealthReply},
      {R"(["2.0",1,"health"])", kHealthReply},
      {R"(["2.0",1,"health",null])", kHealthReply},
      {" \t\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"health\"}", kHealthReply},
      {R"({"method":"health","id":1,"jsonrpc":"1.0"})", kHealthReply},
      {R"({"jsonrpc":"","id":1,"method":"health"})", kHealthReply},
      {R"({"jsonrpc":"2.0","id":1,"method":"health","params":null})", kHealthReply},
      {R"({"jsonrpc":"2.0","id":1,"method":"health","extra":{"a":[1,2]}})", kHealthReply},
      {R"({"jsonrpc":"2.0","id":1,"method":"health"} and then some text)", kHealthReply},
      {R"({"jsonrpc":"2.0","id":null,"method":"health"})", R"({"jsonrpc":"2.0","id":null,"result":{"status":"ok"}})"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"health"})", R"({"jsonrpc":"2.0","id":"abc","result":{"status":"ok"}})"},
      {R"({"jsonrpc":"2.0","id":{"b":1,"a":2},"method":"health"})",
       R"({"jsonrpc":"2.0","id":{"a":2,"b":1},"result":{"status":"ok"}})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"health"})", R"({"jsonrpc":"2.0","id":1.5,"result":{"status":"ok"}})"},
      {R"({"jsonrpc":"2.0","id":"\u0041","method":"health"})",
       R"({"jsonrpc":"2.0","id":"A","result":{"status":"ok"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"nothing"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: nothing"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"b":"y","a":"x"}})",
       R"({"jsonrpc":"2.0","id":1,"result":["x","y"]})"},
  };
  // Every accepted body, including the method-not-found case, must carry status 200, a JSON
  // content type and the wildcard CORS header.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto res = rpc(tc.body);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(res.body(), tc.reply);
  }
}

// The same body sent to "/" and to "/rpc" must produce byte-identical replies.
TEST_F(Envelope, RootAndRpcAreTheSameEndpoint) {
  const char* body = R"({"jsonrpc":"2.0","id":3,"method":"echo","params":[1]})";
  EXPECT_EQ(rpc(body, "application/json", "/").body(), rpc(body).body());
}

// Malformed JSON gets 400. Well-formed JSON of the wrong shape gets 422. For example, five array
// elements is a syntax error ("trailing characters"), while two elements parse but fail the length
// check.
TEST_F(Envelope, RejectedBodies) {
  constexpr std::string_view k400 = "Failed to parse the request body as JSON: ";
  constexpr std::string_view k422 = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* body;
    unsigned status;
    std::string message_start;  // after the prefix of the status
  };
  // Columns count the bytes consumed before the error: "   " reaches end of input after three
  // spaces, so column 3, and the empty body gives column 0.
  const Case cases[] = {
      {"", 400, "EOF while parsing a value at line 1 column 0"},
      {"   ", 400, "EOF while parsing a value at line 1 column 3"},
      {R"({"jsonrpc":"2.0","id":1,)", 400, "EOF while parsing"},
      {R"({"jsonrpc":"2.0" "id":1})", 400, "expected `,` or `}`"},
      {R"(["2.0",1,"health",null,5])", 400, "trailing characters"},
      {R"(null)", 422, "invalid type: null, expected struct JsonRpcRequest"},
      {R"("x")", 422, "invalid type: string \"x\", expected struct JsonRpcRequest"},
      {R"({"jsonrpc":2,"id":1,"method":"health"})", 422, "jsonrpc: invalid type: integer `2`, expected a string"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", 422, "method: invalid type: integer `5`, expected a string"},
      {R"({"jsonrpc":"2.0","method":"health"})", 422, "missing field `id`"},
      {R"({"id":1})", 422, "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"health"})", 422, "duplicate field `id`"},
      {R"(["2.0",1])", 422, "invalid length 2, expected struct JsonRpcRequest with 4 elements"},
      {R"([])", 422, "invalid length 0, expected struct JsonRpcRequest with 4 elements"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"health"}])", 422, "[0]: invalid type: map, expected a string"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto res = rpc(tc.body);
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    // The prefix is chosen only by the expected status, so each case's message_start lists only
    // the text after that prefix.
    std::string expected_start = std::string(tc.status == 400 ? k400 : k422) + tc.message_start;
    EXPECT_TRUE(res.body().starts_with(expected_start)) << res.body();
    // Every rejection, of either status, must report a position.
    EXPECT_NE(res.body().find(" at line "), std::string::npos) << res.body();
  }
}

// The limit is checked on total depth, with the request object counting as one level.
TEST_F(Envelope, NestingLimit) {
  auto nested = [](int depth) {
    // The request itself is level 1; params holds the rest.
    std::string params(depth - 1, '[');
    params += std::string(depth - 1, ']');
    // Trace for depth 3: params is "[[]]", and the closing brace ends the request object, so the
    // object plus two arrays give three levels. nested(127) must pass and nested(128) must fail.
    return R"({"jsonrpc":"2.0","id":1,"method":"raw","params":)" + params + "}";
  };
  EXPECT_EQ(rpc(nested(127)).result_int(), 200);
  auto res = rpc(nested(128));
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_TRUE(res.body().starts_with("Failed to parse the request body as JSON: ")) << res.body();
  EXPECT_NE(res.body().find("recursion limit exceeded at line 1 column "), std::string::npos) << res.body();
}

// The type and subtype match case-insensitively. application/json and any application/...+json
// suffix type pass, even with an empty name before the +. Parameters must be name=value, and
// quoted values are allowed. A bare parameter name, a byte outside visible ASCII, or a missing
// header gets 415.
TEST_F(Envelope, ContentTypeTable) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/vnd.api+json", true},
      {"APPLICATION/LD+JSON", true},
      {"application/json;charset=\"utf-8\"", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/+json", true},
      {"application", false},
      {"application/json; charset", false},
      {"application/json; x=\xe9", false},  // not visible ASCII
      {"", false},
  };
  const char* body = R"({"jsonrpc":"2.0","id":1,"method":"health"})";
  for (const auto& [type, accepted] : cases) {
    SCOPED_TRACE(type);
    // An empty type makes post() omit the Content-Type line entirely, so the last case tests a
    // request with no header at all.
    auto res = *type ? rpc(body, type) : rpc(body, "");
    if (accepted) {
      EXPECT_EQ(res.result_int(), 200);
    } else {
      EXPECT_EQ(res.result_int(), 415);
      EXPECT_EQ(res.body(), "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
}

TEST_F(Envelope, BodySizeLimit) {
  // {"jsonrpc":"2.0","id":1,"method":"health","pad":"xxx..."} padded to an exact size.
  auto body_of_size = [](std::size_t size) {
    std::string head = R"({"jsonrpc":"2.0","id":1,"method":"health","pad":")";
    std::string tail = "\"}";
    // The size must be at least the head plus tail length, or the unsigned subtraction wraps. The
    // 100 used below is above it.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  // 2'097'152 is 2 × 1024 × 1024. A body of exactly that many bytes is accepted, and one byte more
  // is refused.
  auto at_limit = rpc(body_of_size(2'097'152));
  EXPECT_EQ(at_limit.result_int(), 200);
  EXPECT_EQ(at_limit.body(), kHealthReply);

  // A dedicated connection is used so the same socket can be reused after the 413.
  TestConnection c(server.path());
  auto over = c.roundtrip(post("/rpc", body_of_size(2'097'153)));
  EXPECT_EQ(over.result_int(), 413);
  EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over[http::field::content_type], "text/plain; charset=utf-8");
  // The announced body was discarded, so the connection goes on.
  EXPECT_EQ(c.roundtrip(post("/rpc", body_of_size(100))).body(), kHealthReply);
}

TEST_F(Envelope, RejectedBodyKeepsTheConnectionUsable) {
  TestConnection c(server.path());
  EXPECT_EQ(c.roundtrip(post("/rpc", R"({"x":1})", "text/plain")).result_int(), 415);
  EXPECT_EQ(c.roundtrip(post("/rpc", "null")).result_int(), 422);
  EXPECT_EQ(c.roundtrip(post("/rpc", R"({"jsonrpc":"2.0","id":1,"method":"health"})")).body(), kHealthReply);
}

// "zz" is not a hexadecimal chunk size, so the failure comes from buffering the body, not from
// JSON parsing. The prefix differs from the 400 for bad JSON.
TEST_F(Envelope, BrokenChunkedBodyIs400) {
  TestConnection c(server.path());
  auto res =
      c.roundtrip("POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_TRUE(res.body().starts_with("Failed to buffer the request body: ")) << res.body();
}

// /mcp applies the same body, content-type and error-prefix rules as /rpc. An unknown method still
// gets 200 with -32601. A notification with no id gets 200 and an empty result with no id field.
TEST_F(Envelope, McpReadsItsBodyByTheSameRules) {
  struct Case {
    const char* body;
    const char* content_type;
    unsigned status;
    std::string reply_start;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"Ping"})", "application/json", 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json", 200,
       R"({"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `method`"},
      {R"({"jsonrpc":"2.0","id":1,"method":3})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: method: invalid type: integer `3`"},
      {"{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // Only the target changes from the other tests, so any difference in the replies comes from
    // the /mcp route.
    auto res = rpc(tc.body, tc.content_type, "/mcp");
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_TRUE(res.body().starts_with(tc.reply_start)) << res.body();
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
  }
}

}  // namespace
}  // namespace kavo::testing
