#pragma once
// The head of one request as routes and the dispatcher see it: method, target, version and
// the header fields in the order received.
//
// Names and values are held in one text arena, so a field may be as large as the head
// itself (Beast's own field container stops at 65,534 bytes). Views handed out stay valid
// until the next clear() or add_field().
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

namespace kavo::server {

namespace http = boost::beast::http;

class RequestHead {
 public:
  struct Field {
    http::field name_code;  // http::field::unknown for names Beast does not know
    std::string_view name;
    std::string_view value;
  };

  http::verb method() const { return method_; }
  std::string_view method_string() const { return view(method_text_); }
  std::string_view target() const { return view(target_); }
  unsigned version() const { return version_; }  // 10 or 11

  std::size_t field_count() const { return fields_.size(); }
  Field field(std::size_t index) const;
  // The value of the first field of that name (letter case ignored); empty when absent.
  std::string_view operator[](http::field name) const;
  std::string_view operator[](std::string_view name) const;
  bool contains(http::field name) const;

  void set_start_line(http::verb method, std::string_view method_text, std::string_view target, unsigned version);
  void add_field(http::field name_code, std::string_view name, std::string_view value);
  // Forgets everything; a large arena is released rather than kept for the next request.
  void clear();

 private:
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  struct Entry {
    http::field name_code;
    Span name;
    Span value;
  };
  Span append(std::string_view text);
  std::string_view view(Span span) const { return std::string_view(text_).substr(span.offset, span.size); }
  const Entry* find(http::field name) const;

  http::verb method_ = http::verb::unknown;
  unsigned version_ = 11;
  Span method_text_;
  Span target_;
  std::string text_;
  std::vector<Entry> fields_;
};

}  // namespace kavo::server
