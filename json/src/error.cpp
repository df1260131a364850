/*
 * Renders an error as path, message and position, leaving out an empty path and a line-0 position.
 */
#include "kjson/error.h"

#include "kjson/number.h"

namespace kjson {

std::string Error::to_string() const {
  std::string s;
  if (!path_.empty()) {
    s += path_;
    s += ": ";
  }
  s += message_;
  if (line_ != 0) {
    s += " at line ";
    append_unsigned(s, line_);
    s += " column ";
    append_unsigned(s, column_);
  }
  return s;
}

}  // namespace kjson
