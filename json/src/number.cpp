/*
 * Formats and converts the number forms that the reader and the writer share. shortest_digits
 * takes std::to_chars' shortest scientific form and splits it into bare digits and a decimal
 * exponent. append_double lays those digits out positionally inside an exponent window and in
 * scientific notation outside it; display_double always uses positional notation.
 * Number::as_double and to_float are the conversions that typed readers apply.
 */
#include "kjson/number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kjson {

namespace {

// Shortest round-trip digits of a finite, non-zero |value| and its exponent E, so that
// |value| = D[0].D[1..] x 10^E.
struct Digits {
  // A double needs at most 17 significant digits to round-trip, so 20 slots are enough.
  char d[20];
  int len = 0;
  int exp = 0;
};

// For 1234.5, to_chars writes "1.2345e+03". The digits 12345 are copied without the point, and the
// exponent 3 is parsed from the text after the 'e', with its sign.
Digits shortest_digits(double value) {
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') out.d[out.len++] = *p;
  int e = 0;
  bool neg = false;
  ++p;  // 'e'
  if (*p == '-') {
    neg = true;
    ++p;
  } else if (*p == '+') {
    ++p;
  }
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  out.exp = neg ? -e : e;
  return out;
}

}  // namespace

double Number::as_double() const {
  switch (kind) {
    case Kind::unsigned_integer: return static_cast<double>(u);
    case Kind::signed_integer: return static_cast<double>(i);
    case Kind::floating: return f;
  }
  return f;
}

float to_float(double value) {
  constexpr double max = std::numeric_limits<float>::max();
  // Half a unit in the last place above the largest float still rounds down to it.
  constexpr double overflow = max + 0x1p103;
  // NaN and every value inside the float range convert directly. Only magnitudes above max reach
  // the code below, where a plain cast would be undefined.
  if (std::fabs(value) <= max || std::isnan(value)) return static_cast<float>(value);
  const float inf = std::numeric_limits<float>::infinity();
  // Between max and the rounding midpoint, the value still rounds to the largest finite float with
  // its sign.
  if (std::fabs(value) < overflow)
    return std::signbit(value) ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
  return std::signbit(value) ? -inf : inf;
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The sign is written before the zero test, so -0.0 comes out as "-0.0" even though it compares
  // equal to 0.
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return;
  }
  Digits dg = shortest_digits(value);
  // For 1234.5, exp is 3 and k is 4; since k is less than len 5, the last branch writes "1234.5".
  // For 1e16, k is 17, outside the window, so the output is "1e16".
  const int k = dg.exp + 1;  // value = 0.DIGITS x 10^k
  if (k > -5 && k <= 16) {
    // A k of 0 or less means the value is below 0.1. For 0.00012, exp is -4 and k is -3, giving
    // "0." followed by three zeros and "12".
    if (k <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-k), '0');
      out.append(dg.d, dg.len);
    } else if (k >= dg.len) {
      out.append(dg.d, dg.len);
      out.append(static_cast<std::size_t>(k - dg.len), '0');
      out += ".0";
    } else {
      out.append(dg.d, k);
      out += '.';
      out.append(dg.d + k, dg.len - k);
    }
    return;
  }
  // Scientific form has one leading digit, an optional fraction, and the exponent without "+" or
  // zero padding, as in 1.5e-7.
  out += dg.d[0];
  if (dg.len > 1) {
    out += '.';
    out.append(dg.d + 1, dg.len - 1);
  }
  out += 'e';
  append_integer(out, dg.exp);
}

std::string format_double(double value) {
  std::string s;
  append_double(s, value);
  return s;
}

std::string display_double(double value) {
  if (std::isnan(value)) return "NaN";
  std::string out;
  if (std::signbit(value)) out += '-';
  if (std::isinf(value)) return out + "inf";
  if (value == 0) return out + "0.0";
  Digits dg = shortest_digits(value);
  // There is no exponent window here: 1e20 has exp 20 and len 1, so 20 zeros follow the 1, then
  // ".0". A value below 1 gets -exp-1 zeros after "0.".
  if (dg.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dg.exp - 1), '0');
    out.append(dg.d, dg.len);
  } else if (dg.exp + 1 >= dg.len) {
    out.append(dg.d, dg.len);
    out.append(static_cast<std::size_t>(dg.exp + 1 - dg.len), '0');
    out += ".0";
  } else {
    out.append(dg.d, dg.exp + 1);
    out += '.';
    out.append(dg.d + dg.exp + 1, dg.len - dg.exp - 1);
  }
  return out;
}

// 24 bytes exceed the 20 characters of the longest 64-bit integer, sign included.
void append_integer(std::string& out, std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace kjson
