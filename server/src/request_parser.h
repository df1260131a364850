#pragma once
// The HTTP/1.1 request parser of a connection: Beast's basic_parser for the syntax, with
// the head stored in a RequestHead (no per-field size limit) and this service's framing
// rules on top:
// - at most kMaxHeaderFields header fields and as many trailer fields, a target of at
//   most kMaxTargetBytes;
// - Transfer-Encoding is served only as exactly "chunked"; any other coding, or chunked
//   not last, is refused (501), a malformed value or Content-Length beside it is 400, so
//   a body is never mistaken for the next request.
// Byte limits over the whole head, chunk-size lines and the trailer section are the
// reader's (http_connection.cpp), which sees how many bytes wait unparsed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>

#include "server/request_head.h"

namespace kavo::server {

// Faults of a request that Beast's own error codes do not name.
enum class RequestError {
  target_too_long = 1,
  too_many_fields,
  head_too_large,
  unsupported_coding,
  malformed_coding,
  length_with_coding,
  chunk_line_too_long,
  trailer_too_large,
  too_many_trailer_fields,
};

const boost::system::error_category& request_error_category();
inline boost::system::error_code make_error_code(RequestError e) {
  return {static_cast<int>(e), request_error_category()};
}

}  // namespace kavo::server

template <>
struct boost::system::is_error_code_enum<kavo::server::RequestError> : std::true_type {};

namespace kavo::server {

class RequestParser final : public http::basic_parser<true> {
 public:
  // Fills `head`, which must outlive the parser and be empty.
  explicit RequestParser(RequestHead& head);

  // Where body bytes go from now on: appended to *out, or dropped when out is null.
  void body_sink(std::string* out) { sink_ = out; }
  // The first byte of what the next put() is given: a chunk-size line is measured back
  // from its extensions to its first digit, which lies no earlier.
  void input_begins_at(const char* begin) { input_begin_ = begin; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(http::verb method, string_view method_str, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field name, string_view name_string, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  RequestHead& head_;
  std::string* sink_ = nullptr;
  const char* input_begin_ = nullptr;
  bool in_trailer_ = false;
  bool saw_length_ = false;
  bool saw_coding_ = false;
  std::size_t trailer_fields_ = 0;
  std::string codings_;  // every Transfer-Encoding value, joined by ','
};

// What a Transfer-Encoding list (all its fields joined by ',') asks for: success for
// exactly "chunked", else unsupported_coding or malformed_coding.
boost::system::error_code check_codings(std::string_view list);

}  // namespace kavo::server
