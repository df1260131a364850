#pragma once
// Reading the JSON body of POST /rpc, / and /mcp: the Content-Type test, the size limit
// and the plain-text rejection replies (415, 413, 400, 422).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kjson/error.h"
#include "server/reply.h"

namespace kavo::server {

inline constexpr std::size_t kMaxJsonBody = 2'097'152;

// True for a Content-Type of visible ASCII (or tabs) that parses as a media type
// application/json or application/*+json, in any letter case, parameters allowed.
bool is_json_content_type(std::string_view value);

// Checks the Content-Type (before any of the body is read) and collects the body.
// On failure the reply is the rejection to send.
boost::asio::awaitable<std::expected<std::string, Reply>> read_json_body(const RequestHead& head, RequestBody& body);

// The rejection for a body that is not a request: 422 for a shape fault, else 400.
Reply parse_rejection(const kjson::Error& error);

}  // namespace kavo::server
