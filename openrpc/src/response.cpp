#include <kjson/kjson.h>

#include "openrpc/transport.h"

namespace openrpc {

namespace transport {

const kjson::Record<JsonRpcError>& kjson_record(std::type_identity<JsonRpcError>) {
  static const kjson::Record<JsonRpcError> record{"JsonRpcError",
                                                  {
                                                      kjson::field<&JsonRpcError::code>("code"),
                                                      kjson::field<&JsonRpcError::message>("message"),
                                                      kjson::field<&JsonRpcError::data>("data", kjson::defaulted),
                                                  }};
  return record;
}

// result and error may be left off the positional form, so a short array is
// reported at the missing id.
const kjson::Record<JsonRpcResponse>& kjson_record(std::type_identity<JsonRpcResponse>) {
  static const kjson::Record<JsonRpcResponse> record{
      "JsonRpcResponse",
      {
          kjson::field<&JsonRpcResponse::jsonrpc>("jsonrpc"),
          kjson::field<&JsonRpcResponse::result>("result", kjson::defaulted),
          kjson::field<&JsonRpcResponse::error>("error", kjson::defaulted),
          kjson::field<&JsonRpcResponse::id>("id"),
      }};
  return record;
}

}  // namespace transport

std::expected<nlohmann::json, OpenRpcError> OpenRpcTransport::result_value(std::string_view text) {
  auto response = kjson::from_text<transport::JsonRpcResponse>(text);
  if (!response) {
    return std::unexpected(OpenRpcError::deserialization("Failed to parse response: " + response.error().to_string()));
  }
  // An error member wins over any result; jsonrpc and id are not checked.
  if (response->error) {
    auto& error = *response->error;
    return std::unexpected(OpenRpcError::rpc(error.code, std::move(error.message), std::move(error.data)));
  }
  if (!response->result) {
    return std::unexpected(OpenRpcError::invalid_response("Response contains neither result nor error"));
  }
  return std::move(*response->result);
}

}  // namespace openrpc
