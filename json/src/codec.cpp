/*
 * Turns JSON into C++ strings, booleans, floats and whole values in two ways: straight from text
 * through a TextReader, or from an nlohmann::json already in memory through a ValueReader, whose
 * faults carry only a message. Both ways use the same shape-fault wording, built from the
 * unexpected_* helpers and the detail message builders, so the same mismatch reads alike whichever
 * way the input came. Numbers taken from a value are first turned into a Number, so both float
 * conversions follow the route the text reader uses.
 */
#include "kjson/codec.h"

#include "unexpected.h"

namespace kjson {

// Only the first fault is kept. Later calls return false without replacing it, so the message
// names where reading first went wrong.
bool ValueReader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_ = Error(ErrorKind::shape, std::move(message));
  return false;
}

bool ValueReader::invalid_type(const nlohmann::json& found, std::string_view expected) {
  return fail("invalid type: " + unexpected_value(found) + ", expected " + std::string(expected));
}

bool ValueReader::invalid_value(const Number& found, std::string_view expected) {
  return fail("invalid value: " + unexpected_number(found) + ", expected " + std::string(expected));
}

namespace detail {

// For example, n = 3 with expected "a tuple of size 2" gives "invalid length 3, expected a tuple
// of size 2".
std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string s = "invalid length ";
  append_unsigned(s, n);
  s += ", expected ";
  s += expected;
  return s;
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// Maps the three nlohmann number kinds onto a Number. Any other type returns false, which callers
// report as an invalid type naming the found value.
bool number_of(const nlohmann::json& v, Number& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_unsigned: out = Number::of_unsigned(v.get<std::uint64_t>()); return true;
    case nlohmann::json::value_t::number_integer: {
      // Values built in code may hold a non-negative number as signed.
      std::int64_t i = v.get<std::int64_t>();
      // A signed 5 thus reads as unsigned 5, the same kind the text reader produces for "5", so
      // messages and conversions match on both paths.
      out = i >= 0 ? Number::of_unsigned(static_cast<std::uint64_t>(i)) : Number::of_signed(i);
      return true;
    }
    case nlohmann::json::value_t::number_float: out = Number::of_float(v.get<double>()); return true;
    default: return false;
  }
}

}  // namespace detail

bool Codec<std::string>::read(TextReader& r, std::string& out) { return r.read_string(out, "a string"); }

bool Codec<std::string>::read(ValueReader& r, const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return r.invalid_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return true;
}

bool Codec<bool>::read(TextReader& r, bool& out) { return r.read_bool(out, "a boolean"); }

bool Codec<bool>::read(ValueReader& r, const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return r.invalid_type(v, "a boolean");
  out = v.get<bool>();
  return true;
}

bool Codec<nlohmann::json>::read(TextReader& r, nlohmann::json& out) { return r.read_value(out); }

// Any value is accepted as it stands, so this read never fails.
bool Codec<nlohmann::json>::read(ValueReader&, const nlohmann::json& v, nlohmann::json& out) {
  out = v;
  return true;
}

bool Codec<float>::read(TextReader& r, float& out) {
  Number n;
  // Any number kind is accepted. An integer is widened to double first, then to_float rounds it,
  // so 1e39 becomes infinity instead of an undefined conversion.
  if (!r.read_number(n, "f32")) return false;
  out = to_float(n.as_double());
  return true;
}

bool Codec<float>::read(ValueReader& r, const nlohmann::json& v, float& out) {
  Number n;
  if (!detail::number_of(v, n)) return r.invalid_type(v, "f32");
  out = to_float(n.as_double());
  return true;
}

// Integers above 2^53 lose precision in the widening to double, as they would from text.
bool Codec<double>::read(TextReader& r, double& out) {
  Number n;
  if (!r.read_number(n, "f64")) return false;
  out = n.as_double();
  return true;
}

bool Codec<double>::read(ValueReader& r, const nlohmann::json& v, double& out) {
  Number n;
  if (!detail::number_of(v, n)) return r.invalid_type(v, "f64");
  out = n.as_double();
  return true;
}

}  // namespace kjson
