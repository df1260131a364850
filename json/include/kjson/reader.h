#pragma once
// A single-pass reader of JSON text.
//
// It builds `nlohmann::json` values or feeds typed readers (kjson/codec.h) straight from the
// text, and reports faults in the system's message forms with the place where reading stopped:
// " at line L column C", L counted from 1, C the byte count on that line (0 at the start of an
// empty text). Arrays and objects nest at most `max_depth` levels. Not thread-safe: one reader
// per text; the text must outlive the reader.
//
// Every operation returns false (or -1) on the first fault; the reader then holds the fault in
// error() and must not be used further.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kjson/error.h"
#include "kjson/number.h"

namespace kjson {

enum class Trailing {
  reject,  // only white space may follow the top-level value ("trailing characters")
  ignore,  // whatever follows the top-level value is not looked at
};

struct ParseOptions {
  Trailing trailing = Trailing::reject;
  // Prefix a fault inside a member or element with the path to it ("method: ", "[0]: ").
  bool track_path = false;
};

// The top-level value counts as the first level; the 128th fails with "recursion limit exceeded".
inline constexpr int max_depth = 127;

class TextReader {
 public:
  explicit TextReader(std::string_view text, ParseOptions options = {});

  // One whole value into the JSON value type. Object members are kept sorted by key; of two
  // equal keys the later wins.
  bool read_value(nlohmann::json& out);
  // One value read and thrown away; it must still be well-formed.
  bool skip_value();
  // After the top-level value: applies the trailing-text rule of the options.
  bool finish();

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

  // ---- Building blocks for typed readers (kjson/codec.h) ----

  // The next byte after white space, or -1 at the end of the text; consumes only white space.
  int peek();
  // 1 when a null was consumed, 0 when the next value is not null, -1 on a fault.
  int consume_null();

  // Each of these reads one value of its kind; a value of another kind is the shape fault
  // "invalid type: {found}, expected {expected}".
  bool read_string(std::string& out, std::string_view expected);
  bool read_bool(bool& out, std::string_view expected);
  bool read_number(Number& out, std::string_view expected);

  // Shape faults about the value at the cursor or just read.
  bool invalid_type(std::string_view expected);  // consumes a scalar to name it
  bool invalid_type(const Number& found, std::string_view expected);
  bool invalid_value(const Number& found, std::string_view expected);

  // Arrays: begin_seq consumes the opening bracket (any other value is an invalid type).
  // next_element: 1 when an element follows, 0 when the closing bracket is next, -1 on a fault.
  // end_seq consumes the closing bracket; a further element is "trailing characters".
  bool begin_seq(std::string_view expected);
  int next_element(bool& first);
  bool end_seq();

  // Objects: next_key reads the next key (valid until the next call), 0 at the closing brace.
  // colon consumes the separator before a member's value; end_map the closing brace.
  bool begin_map(std::string_view expected);
  int next_key(bool& first, std::string_view& key);
  bool colon();
  bool end_map();

  // '{' or '[' after consuming the opening of a record, 0 on a fault (another value is an
  // invalid type with `expected`; so is an array when `accept_array` is false, reported just
  // after its opening bracket).
  int begin_record(std::string_view expected, bool accept_array = true);

  // A shape fault of the array or object being read (wrong length, missing or duplicate
  // member). Like the record reader it finishes the container's closing first, so the position
  // is the one after it.
  bool seq_fault(std::string message);
  bool map_fault(std::string message);

  // Path segments around a member's or element's value. push_member names the key that
  // next_key returned last.
  void push_member();
  void push_index(std::size_t index);
  void pop_segment() {
    if (track_path_) segments_.pop_back();
  }

 private:
  struct Segment {
    std::size_t a;  // element index, or offset of the raw key text
    std::size_t b;  // end of the raw key text
    std::uint8_t kind;
  };
  struct Span {
    std::size_t begin = 0, end = 0;
    bool escaped = false;
  };

  template <bool Build>
  bool value_impl(nlohmann::json* out);
  template <bool Build>
  bool array_impl(nlohmann::json* out);
  template <bool Build>
  bool object_impl(nlohmann::json* out);

  bool enter();
  void leave() { ++remaining_depth_; }
  int skip_ws();
  bool ident(const char* rest);
  bool scan_string(std::string* out, bool keep_raw, Span& span);
  bool scan_escape(std::string* out);
  bool scan_hex4(std::uint32_t& out);
  bool scan_number(bool negative, std::size_t start, Number& out);
  bool scan_float(std::size_t start, Number& out);
  int has_next_element(bool& first);
  int has_next_key(bool& first);

  bool fail_at(ErrorKind kind, std::string message, std::size_t offset);
  bool fail_here(ErrorKind kind, std::string message);  // position of the last byte consumed
  bool fail_peek(ErrorKind kind, std::string message);  // position of the next byte
  std::string path_text() const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = max_depth + 1;
  bool track_path_;
  Trailing trailing_;
  bool failed_ = false;
  Error error_;
  std::vector<Segment> segments_;
  Span last_key_;
  std::string key_buf_;
  std::string scratch_;
  std::vector<nlohmann::json> elements_;
};

}  // namespace kjson
