#pragma once
// The JSON core in one include: parse text into values, read typed records from text or from a
// value, write values. Faults come back as kjson::Error (kjson/error.h).

#include <expected>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "kjson/codec.h"
#include "kjson/error.h"
#include "kjson/pretty.h"
#include "kjson/quote.h"
#include "kjson/reader.h"
#include "kjson/writer.h"

namespace kjson {

template <class T>
using Result = std::expected<T, Error>;

// One JSON text into a value.
inline Result<nlohmann::json> parse(std::string_view text, ParseOptions options = {}) {
  TextReader r(text, options);
  nlohmann::json value;
  if (!r.read_value(value) || !r.finish()) return std::unexpected(r.take_error());
  return value;
}

// One JSON text straight into T (a record, a list of records, a value kind), without an
// intermediate value.
template <class T>
Result<T> from_text(std::string_view text, ParseOptions options = {}) {
  TextReader r(text, options);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

// A value already in memory into T; faults carry no position.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  ValueReader r;
  T out{};
  if (!Codec<T>::read(r, value, out)) return std::unexpected(r.take_error());
  return out;
}

}  // namespace kjson
