#pragma once
// The fault of a JSON reader: what went wrong, where in the document, and where in the text.

#include <cstddef>
#include <string>

namespace kjson {

// Syntax faults (malformed text, premature end, nesting too deep, trailing text) and shape
// faults (well-formed JSON that does not fit the record: missing, duplicate or wrongly typed
// member, wrong length, value out of range) are kept apart because callers answer them
// differently (HTTP 400 against 422).
enum class ErrorKind { syntax, shape };

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message, std::string path = {}, std::size_t line = 0, std::size_t column = 0)
      : kind_(kind), message_(std::move(message)), path_(std::move(path)), line_(line), column_(column) {}

  ErrorKind kind() const { return kind_; }
  bool is_syntax() const { return kind_ == ErrorKind::syntax; }
  bool is_shape() const { return kind_ == ErrorKind::shape; }

  // The bare fault text, e.g. "missing field `id`".
  const std::string& message() const { return message_; }
  // Where in the document the fault lies: empty at the top level, else e.g. "method", "[0]",
  // "params.a[2]".
  const std::string& path() const { return path_; }
  // 1-based line and the column as the reader counts it; line 0 means "no position" (faults
  // found in a value already in memory).
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }

  // "{path}: {message} at line {line} column {column}", each part only when present.
  std::string to_string() const;

 private:
  ErrorKind kind_ = ErrorKind::syntax;
  std::string message_;
  std::string path_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

}  // namespace kjson
