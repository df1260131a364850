/*
 * Checks the text OpenRpcError shows for each kind, through both display() and fmt formatting, and
 * the optional phrase reason_phrase returns for an HTTP status; each test runs a table of cases in
 * one loop.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "openrpc/error.h"
#include "openrpc/reason_phrase.h"

namespace openrpc {
namespace {

// Each kind puts a fixed prefix before its text. An rpc error shows its code and message and adds
// " (data: …)" only when data is given, so std::nullopt adds nothing while a JSON null adds
// "null". Data is written compact, with the spaces inside strings kept.
TEST(OpenRpcErrorDisplay, EveryKindShowsItsPrefixAndText) {
  struct Case {
    OpenRpcError error;
    const char* display;
  };
  const Case cases[] = {
      {OpenRpcError::connection("Failed to connect to /s: No such file or directory"),
       "Connection error: Failed to connect to /s: No such file or directory"},
      {OpenRpcError::serialization("bad"), "Serialization error: bad"},
      {OpenRpcError::deserialization("Failed to parse response: EOF while parsing a value at line 1 column 0"),
       "Deserialization error: Failed to parse response: EOF while parsing a value at line 1 column 0"},
      {OpenRpcError::transport("HTTP 404 Not Found from /rpc: no route"),
       "Transport error: HTTP 404 Not Found from /rpc: no route"},
      {OpenRpcError::timeout("no reply from /s within 5 s"), "Timeout: no reply from /s within 5 s"},
      {OpenRpcError::invalid_response("Response contains neither result nor error"),
       "Invalid response: Response contains neither result nor error"},
      {OpenRpcError::rpc(-32601, "Method not found", nlohmann::json::parse("[1,2]")),
       "RPC error -32601: Method not found (data: [1,2])"},
      {OpenRpcError::rpc(-32601, "Method not found", std::nullopt), "RPC error -32601: Method not found"},
      {OpenRpcError::rpc(7, "m", nlohmann::json::parse(R"({"b":[1, {"a": "x y"}]})")),
       R"(RPC error 7: m (data: {"b":[1,{"a":"x y"}]}))"},
      {OpenRpcError::rpc(0, "", nlohmann::json(nullptr)), "RPC error 0:  (data: null)"},
      {OpenRpcError::connection(""), "Connection error: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // The fmt route must give the same text as display(), so either can be used when logging.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

// Only the listed standard statuses get a phrase. 418, 429 and 306 return none, as do codes
// outside any class such as 0 and 999, and 599.
TEST(ReasonPhrase, StandardCodesHavePhrasesOthersNone) {
  struct Case {
    unsigned status;
    std::optional<std::string_view> phrase;
  };
  const Case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {203, "Non-Authoritative Information"},
      {302, "Found"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {413, "Content Too Large"},
      {418, std::nullopt},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {426, "Upgrade Required"},
      {429, std::nullopt},
      {500, "Internal Server Error"},
      {505, "HTTP Version Not Supported"},
      {306, std::nullopt},
      {599, std::nullopt},
      {0, std::nullopt},
      {999, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
}

}  // namespace
}  // namespace openrpc
