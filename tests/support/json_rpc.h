#pragma once
// JSON-RPC calls to the server's POST /rpc, as a client makes them.
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_test_client.h"

namespace kavo::testing {

// The body {"id":1,"jsonrpc":"2.0","method":...,"params":...}; no "params" when they are null.
// `params` is JSON: pass nlohmann::json::parse(text) for JSON text (a plain string is a string).
std::string rpc_request(std::string_view method, const nlohmann::json& params = nullptr);

// The call on `connection`: the reply's body as the server wrote it.
std::string rpc_text(TestConnection& connection, std::string_view method, const nlohmann::json& params = nullptr);

// The call on `connection`: the whole reply, parsed (throws when it is no JSON).
nlohmann::json rpc_reply(TestConnection& connection, std::string_view method, const nlohmann::json& params = nullptr);

// The error object {"code":...,"message":...} as compact JSON text.
std::string rpc_error_text(int code, const std::string& message);

// A reply's "result", or else its "error".
nlohmann::json result_or_error(const nlohmann::json& reply);

// A reply's "result"; a test failure naming `what` (and null) when the reply holds none.
inline nlohmann::json expect_result(const nlohmann::json& reply, std::string_view what) {
  EXPECT_TRUE(reply.contains("result")) << what << ": " << reply.dump();
  return reply.value("result", nlohmann::json());
}

}  // namespace kavo::testing
