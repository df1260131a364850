/*
 * Builds JSON-RPC 2.0 request bodies with a fixed id of 1, sends them to POST /rpc through
 * TestConnection::roundtrip, and parses the reply when asked.
 */
#include "json_rpc.h"

namespace kavo::testing {

using nlohmann::json;

std::string rpc_request(std::string_view method, const json& params) {
  json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  // Null params, the default, leave the key out instead of sending null.
  if (!params.is_null()) request["params"] = params;
  return request.dump();
}

std::string rpc_text(TestConnection& connection, std::string_view method, const json& params) {
  return connection.roundtrip(post("/rpc", rpc_request(method, params))).body();
}

json rpc_reply(TestConnection& connection, std::string_view method, const json& params) {
  return json::parse(rpc_text(connection, method, params));
}

std::string rpc_error_text(int code, const std::string& message) {
  return json{{"code", code}, {"message", message}}.dump();
}

json result_or_error(const json& reply) { return reply.contains("result") ? reply["result"] : reply["error"]; }

}  // namespace kavo::testing
