#pragma once
// Number texts: the writer's shortest round-trip form and the display form used in messages.

#include <cstdint>
#include <string>

namespace kjson {

// A number as the reader met it: a non-negative integer, a negative integer, or anything with a
// fraction or an exponent (integers beyond 64 bits included).
struct Number {
  enum class Kind { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static Number of_unsigned(std::uint64_t v) { return {Kind::unsigned_integer, v, 0, 0}; }
  static Number of_signed(std::int64_t v) { return {Kind::signed_integer, 0, v, 0}; }
  static Number of_float(double v) { return {Kind::floating, 0, 0, v}; }
  double as_double() const;
};

// Rounds to the nearest 32-bit float; values beyond the float range become infinite (a plain
// conversion would be undefined there).
float to_float(double value);

// Shortest text that reads back as the same double: integral values keep ".0" (100.0, -0.0),
// positional while the decimal exponent k (value = 0.DIGITS x 10^k) satisfies -5 < k <= 16,
// scientific with a bare exponent otherwise (1e16, 1.5e-7). Non-finite values become "null".
void append_double(std::string& out, double value);
std::string format_double(double value);

// Shortest round-trip digits in plain positional notation, with ".0" when integral (1.5, 1.0,
// 0.0000001, 100000000000000000000.0): the form messages use to name a floating-point value.
std::string display_double(double value);

void append_integer(std::string& out, std::int64_t value);
void append_unsigned(std::string& out, std::uint64_t value);

}  // namespace kjson
