/*
 * Implements the request parser's callbacks and the error category for its own faults. Beast's
 * basic_parser calls on_request_impl first, then on_field_impl for each header field, then
 * on_header_impl, then the body or chunk callbacks and any trailer fields. Setting ec in any
 * callback stops parsing with that error. Header fields go into the shared RequestHead, and the
 * Transfer-Encoding values are joined into one list that check_codings judges once the head ends.
 * Body bytes are appended to whatever sink the connection last named.
 */
#include "request_parser.h"

#include <cctype>
#include <string>

#include <boost/beast/core/string.hpp>

#include "server/http_connection.h"

namespace kavo::server {

namespace {

class RequestErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kavo.request"; }
  std::string message(int value) const override {
    switch (static_cast<RequestError>(value)) {
      case RequestError::target_too_long: return "request target too long";
      case RequestError::too_many_fields: return "too many header fields";
      case RequestError::head_too_large: return "request head too large";
      case RequestError::unsupported_coding: return "unsupported transfer coding";
      case RequestError::malformed_coding: return "malformed Transfer-Encoding";
      case RequestError::length_with_coding: return "Content-Length with Transfer-Encoding";
      case RequestError::chunk_line_too_long: return "chunk header too long";
      case RequestError::trailer_too_large: return "trailer section too large";
      case RequestError::too_many_trailer_fields: return "too many trailer fields";
    }
    // Reached for any int that names no RequestError, such as 0 or a value past
    // too_many_trailer_fields.
    return "request error";
  }
};

// The token characters of HTTP field syntax are the ASCII letters, the digits and the listed
// punctuation; space, ';', ',' and any byte above 127 are rejected.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Strips only spaces and tabs from both ends, the optional whitespace that may surround list
// elements and parameters.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

const boost::system::error_category& request_error_category() {
  // A single instance for the process, built on first use, so every code of this category refers
  // to the same category object.
  static const RequestErrorCategory category;
  return category;
}

// Splits on ',' and judges each non-empty element by its name before any ';'. With "gzip, chunked"
// the count is 2, so the result is unsupported_coding. With " , chunked" the empty element is
// skipped and the list succeeds. "chunked;x=1" and "chunked, chunked" are malformed. An empty
// list, or one with only commas, counts no coding and is malformed.
boost::system::error_code check_codings(std::string_view list) {
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool chunked_last = false;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view element = trim_blanks(list.substr(0, comma));
    // With no comma left, the whole rest was this element, so the list becomes empty and the loop
    // ends after it.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (element.empty()) continue;  // a list may carry empty elements
    std::size_t params = element.find(';');
    std::string_view name = trim_blanks(element.substr(0, params));
    if (name.empty()) return RequestError::malformed_coding;
    for (char c : name) {
      if (!is_token_char(c)) return RequestError::malformed_coding;
    }
    ++codings;
    chunked_last = boost::beast::iequals(name, "chunked");
    if (chunked_last) {
      // Parameters on chunked, or a second chunked anywhere in the list, is malformed. Because
      // this returns inside the loop, it outranks the unsupported_coding test after the loop.
      if (params != std::string_view::npos || ++chunked > 1) return RequestError::malformed_coding;
    }
  }
  if (codings == 0) return RequestError::malformed_coding;
  // Only one coding, and only chunked, passes. "gzip" alone, and "chunked, gzip" (chunked_last
  // ends false), both land here.
  if (codings > 1 || !chunked_last) return RequestError::unsupported_coding;
  return {};
}

RequestParser::RequestParser(RequestHead& head) : head_(head) {
  // The reader enforces the byte limit over the whole head; bodies are limited per read.
  header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb method, string_view method_str, string_view target, int version,
                                    error_code& ec) {
  // Checked before the start line is stored, so an oversized target never reaches head_.
  if (target.size() > kMaxTargetBytes) {
    ec = RequestError::target_too_long;
    return;
  }
  head_.set_start_line(method, method_str, target, static_cast<unsigned>(version));
}

void RequestParser::on_field_impl(http::field name, string_view name_string, string_view value, error_code& ec) {
  // in_trailer_ is set by on_header_impl, so any field seen after it belongs to a chunked body's
  // trailer section.
  if (in_trailer_) {
    // Trailer fields are counted against their limit and otherwise ignored.
    if (++trailer_fields_ > kMaxHeaderFields) ec = RequestError::too_many_trailer_fields;
    return;
  }
  // Counted from what head_ already holds, so the field that would exceed kMaxHeaderFields fails
  // before it is added.
  if (head_.field_count() >= kMaxHeaderFields) {
    ec = RequestError::too_many_fields;
    return;
  }
  if (name == http::field::content_length) saw_length_ = true;
  // Several Transfer-Encoding fields are joined with ',' into one list, so "gzip" and "chunked" in
  // two fields are judged like "gzip, chunked".
  if (name == http::field::transfer_encoding) {
    saw_coding_ = true;
    if (!codings_.empty()) codings_ += ',';
    codings_.append(value.data(), value.size());
  }
  head_.add_field(name, name_string, value);
}

void RequestParser::on_header_impl(error_code& ec) {
  // Set before any check, so fields parsed after the head count as trailer.
  in_trailer_ = true;
  if (!saw_coding_) return;
  // Content-Length beside any Transfer-Encoding is refused before the list is judged, so this
  // error wins over a malformed list.
  if (saw_length_) {
    ec = RequestError::length_with_coding;
    return;
  }
  ec = check_codings(codings_);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
  // The line is its size digits, the extensions and the CRLF; the digits end where the
  // extensions begin.
  const char* p = extensions.data();
  std::size_t digits = 0;
  // Steps back from the start of the extensions over hex digits, stopping at input_begin_ so it
  // never reads before the buffer given to put(). For size digits "1a" and 4 bytes of extensions,
  // the line measures 2 + 4 + 2 = 8 bytes.
  while (p > input_begin_ && std::isxdigit(static_cast<unsigned char>(p[-1]))) {
    --p;
    ++digits;
  }
  if (digits + extensions.size() + 2 > kMaxChunkLine) ec = RequestError::chunk_line_too_long;
}

// Returns the full size, so Beast counts every byte as consumed whether it was appended or, with
// no sink, dropped.
std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  if (sink_) sink_->append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  if (sink_) sink_->append(body.data(), body.size());
  return body.size();
}

}  // namespace kavo::server
