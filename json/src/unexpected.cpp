/*
 * Builds the phrase that names an unexpected value in a type error. Numbers carry their kind and
 * their value in backticks, strings are debug-quoted, and other JSON values are named by kind
 * alone. unexpected_value maps each nlohmann::json type onto these cases, sending numbers and
 * strings to the two narrower helpers.
 */
#include "unexpected.h"

#include "kjson/quote.h"

namespace kjson {

std::string unexpected_number(const Number& n) {
  std::string s;
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      s = "integer `";
      append_unsigned(s, n.u);
      break;
    case Number::Kind::signed_integer:
      s = "integer `";
      append_integer(s, n.i);
      break;
    case Number::Kind::floating:
      s = "floating point `";
      s += display_double(n.f);
      break;
  }
  // The closing backtick is shared by all three number kinds.
  s += '`';
  return s;
}

std::string unexpected_string(std::string_view text) {
  std::string s = "string ";
  append_debug_quoted(s, text);
  return s;
}

std::string unexpected_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    // A discarded value is reported the same as null.
    case T::discarded: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned: return unexpected_number(Number::of_unsigned(v.get<std::uint64_t>()));
    case T::number_integer: return unexpected_number(Number::of_signed(v.get<std::int64_t>()));
    case T::number_float: return unexpected_number(Number::of_float(v.get<double>()));
    case T::string: return unexpected_string(v.get_ref<const std::string&>());
    case T::array:
    // Binary values are called sequences because the writer emits them as arrays.
    case T::binary: return "sequence";
    case T::object: return "map";
  }
  return "null";
}

}  // namespace kjson
