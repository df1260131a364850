/*
 * Checks that a request declares a JSON media type and buffers its body, turning each failure into
 * a plain-text rejection reply. read_json_body checks Content-Type first, so a wrong type is
 * rejected before any body is read, then reads at most kMaxJsonBody bytes through the RequestBody.
 * parse_rejection maps a later JSON error to 422 for a shape mismatch or 400 for malformed text.
 */
#include "server/json_body.h"

#include <boost/beast/core/string.hpp>

#include "logger/event.h"

namespace kavo::server {

namespace {

constexpr std::string_view kTarget = "kavo_embedder";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t skip_token(std::string_view s, std::size_t i) {
  while (i < s.size() && is_token_char(s[i])) ++i;
  return i;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// `; name=value` parameters, value a token or a quoted string; npos when malformed.
bool valid_parameters(std::string_view s, std::size_t i) {
  // Each pass takes one parameter from i: for "; charset=utf-8" it skips ';', the name, '=' and
  // the token, and the next pass reaches the end and returns true.
  for (;;) {
    i = skip_blanks(s, i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    i = skip_blanks(s, i + 1);
    if (i == s.size()) return true;  // a trailing ';' is tolerated
    std::size_t name_end = skip_token(s, i);
    if (name_end == i || name_end == s.size() || s[name_end] != '=') return false;
    i = name_end + 1;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash skips the next character, so an escaped quote does not end the value.
        if (s[i] == '\\') ++i;
        ++i;
      }
      // The text ended before a closing quote.
      if (i >= s.size()) return false;
      ++i;
    } else {
      std::size_t value_end = skip_token(s, i);
      if (value_end == i) return false;
      i = value_end;
    }
  }
}

Reply rejection(http::status status, std::string body) {
  KLOG_TRACE(kTarget, "Rejecting request body ({}): {}", static_cast<unsigned>(status), body);
  return Reply::owned(status, kPlainText, std::move(body));
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Only tab and visible ASCII may appear anywhere in the value; a control byte or one above 126
  // rejects it.
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 32 && u <= 126))) return false;
  }
  std::size_t type_end = skip_token(value, 0);
  // The type must be a nonempty token followed directly by '/'.
  if (type_end == 0 || type_end == value.size() || value[type_end] != '/') return false;
  std::size_t sub_begin = type_end + 1;
  std::size_t sub_end = skip_token(value, sub_begin);
  if (sub_end == sub_begin || !valid_parameters(value, sub_end)) return false;
  std::string_view type = value.substr(0, type_end);
  std::string_view subtype = value.substr(sub_begin, sub_end - sub_begin);
  if (!boost::beast::iequals(type, "application")) return false;
  if (boost::beast::iequals(subtype, "json")) return true;
  // A suffix also counts: "application/vnd.x+json" ends in "+json", case ignored; the size check
  // keeps substr in range.
  return subtype.size() >= 5 && boost::beast::iequals(subtype.substr(subtype.size() - 5), "+json");
}

boost::asio::awaitable<std::expected<std::string, Reply>> read_json_body(const RequestHead& head, RequestBody& body) {
  // A missing header and an unaccepted value both get 415.
  if (!head.contains(http::field::content_type) || !is_json_content_type(head[http::field::content_type])) {
    co_return std::unexpected(
        rejection(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`"));
  }
  auto text = co_await body.read(kMaxJsonBody);
  if (!text) {
    // A TooLarge body error becomes 413; any other, such as a transport failure, becomes 400.
    auto status =
        text.error().kind == BodyError::Kind::TooLarge ? http::status::payload_too_large : http::status::bad_request;
    co_return std::unexpected(rejection(status, "Failed to buffer the request body: " + text.error().message));
  }
  co_return std::move(*text);
}

Reply parse_rejection(const kjson::Error& error) {
  if (error.is_shape()) {
    return rejection(http::status::unprocessable_entity,
                     "Failed to deserialize the JSON body into the target type: " + error.to_string());
  }
  return rejection(http::status::bad_request, "Failed to parse the request body as JSON: " + error.to_string());
}

}  // namespace kavo::server
