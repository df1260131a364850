/*
 * Tells kjson how the members of McpRequest map to JSON member names, and parses a POST body into
 * an McpRequest with that mapping.
 */
#include "mcp/request.h"

#include "kjson/kjson.h"

namespace kavo::mcp {

const kjson::Record<McpRequest>& kjson_record(std::type_identity<McpRequest>) {
  // Built once, on the first call. "params" and "id" may be absent and take their defaults, and
  // any value that is not an object is refused.
  static const kjson::Record<McpRequest> record{"McpRequest",
                                                {
                                                    kjson::field<&McpRequest::jsonrpc>("jsonrpc"),
                                                    kjson::field<&McpRequest::method>("method"),
                                                    kjson::field<&McpRequest::params>("params", kjson::defaulted),
                                                    kjson::field<&McpRequest::id>("id", kjson::defaulted),
                                                },
                                                kjson::object_only};
  return record;
}

std::expected<McpRequest, kjson::Error> McpRequest::from_body(std::string_view body) {
  // track_path makes each error name the member where parsing failed.
  return kjson::from_text<McpRequest>(body,
                                      kjson::ParseOptions{.trailing = kjson::Trailing::ignore, .track_path = true});
}

}  // namespace kavo::mcp
