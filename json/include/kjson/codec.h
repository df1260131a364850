#pragma once
// Typed readers: records with named fields and the value kinds they hold, read either straight
// from JSON text (through a TextReader, with positions) or from a value already in memory
// (through a ValueReader, without positions).
//
// A record type declares its fields once, in declared order, with a function found by
// argument-dependent lookup in the record's namespace:
//
//     struct Doc { std::string id; std::string text; std::optional<nlohmann::json> metadata; };
//     const kjson::Record<Doc>& kjson_record(std::type_identity<Doc>) {
//         static const kjson::Record<Doc> r{"Doc", {
//             kjson::field<&Doc::id>("id"),
//             kjson::field<&Doc::text>("text"),
//             kjson::field<&Doc::metadata>("metadata", kjson::defaulted),
//         }};
//         return r;
//     }
//
// The declared order is the order of the positional (array) form and the order in which missing
// members are reported. Object form: members in any order, other members skipped (read from text
// they must still be valid JSON), a field given twice is "duplicate field `x`", a required field
// absent at the end is "missing field `x`". A std::optional field may be absent or null in
// object form. Array form: every field is required by position ("invalid length N, expected
// struct Doc with 3 elements") unless it is `defaulted`, which also lets it be absent in object
// form and leaves its default value (null for a JSON value). From text, an element beyond the
// last field is "trailing characters"; from a value it is "invalid length N, expected fewer
// elements in array".

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kjson/error.h"
#include "kjson/reader.h"

namespace kjson {

// Collects the fault of a read from a value in memory. Its faults carry no position and no path.
class ValueReader {
 public:
  bool fail(std::string message);
  bool invalid_type(const nlohmann::json& found, std::string_view expected);
  bool invalid_value(const Number& found, std::string_view expected);

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

 private:
  bool failed_ = false;
  Error error_;
};

// Codec<T> reads one T: static bool read(TextReader&, T&) and
// static bool read(ValueReader&, const nlohmann::json&, T&). Specialised below for texts,
// booleans, integers, floats, JSON values, std::optional, std::vector and record types.
template <class T, class = void>
struct Codec;

// ---------------------------------------------------------------- records

enum class Presence { required, defaulted };
inline constexpr Presence defaulted = Presence::defaulted;

// The forms a record is read from. An object-only record answers an array like any other value
// of the wrong kind: "invalid type: sequence, expected struct X".
enum class Forms { object_or_array, object_only };
inline constexpr Forms object_only = Forms::object_only;

template <class R>
struct Field {
  std::string_view name;
  bool optional_in_object;  // may be absent from the object form
  bool optional_in_array;   // may be left off the end of the array form
  bool (*read_text)(TextReader&, R&);
  bool (*read_value)(ValueReader&, const nlohmann::json&, R&);
};

template <class R>
class Record {
 public:
  Record(std::string_view name, std::initializer_list<Field<R>> fields, Forms forms = Forms::object_or_array)
      : fields_(fields),
        accepts_array_(forms == Forms::object_or_array),
        expected_("struct " + std::string(name)),
        expected_length_(expected_ + " with " + std::to_string(fields_.size()) +
                         (fields_.size() == 1 ? " element" : " elements")) {
    assert(fields_.size() <= 64 && "a record holds at most 64 fields");
  }

  const std::vector<Field<R>>& fields() const { return fields_; }
  bool accepts_array() const { return accepts_array_; }
  // "struct Doc", and "struct Doc with 3 elements" for a positional form that is too short.
  const std::string& expected() const { return expected_; }
  const std::string& expected_length() const { return expected_length_; }

  std::size_t find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].name == key) return i;
    return npos;
  }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  std::vector<Field<R>> fields_;
  bool accepts_array_;
  std::string expected_;
  std::string expected_length_;
};

namespace detail {

template <class>
struct member_traits;
template <class R, class M>
struct member_traits<M R::*> {
  using record = R;
  using type = M;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

}  // namespace detail

template <auto Member>
Field<typename detail::member_traits<decltype(Member)>::record> field(std::string_view name,
                                                                      Presence presence = Presence::required) {
  using R = typename detail::member_traits<decltype(Member)>::record;
  using M = typename detail::member_traits<decltype(Member)>::type;
  const bool dflt = presence == Presence::defaulted;
  return Field<R>{
      name,
      dflt || detail::is_optional<M>,
      dflt,
      [](TextReader& r, R& rec) { return Codec<M>::read(r, rec.*Member); },
      [](ValueReader& r, const nlohmann::json& v, R& rec) { return Codec<M>::read(r, v, rec.*Member); },
  };
}

template <class R>
bool read_record(TextReader& r, const Record<R>& rec, R& out) {
  const auto& fields = rec.fields();
  int form = r.begin_record(rec.expected(), rec.accepts_array());
  if (form == 0) return false;
  if (form == '[') {
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      int h = r.next_element(first);
      if (h < 0) return false;
      if (h == 0) {
        if (fields[i].optional_in_array) continue;
        return r.seq_fault(detail::invalid_length(i, rec.expected_length()));
      }
      r.push_index(i);
      if (!fields[i].read_text(r, out)) return false;
      r.pop_segment();
    }
    return r.end_seq();
  }
  std::uint64_t seen = 0;
  bool first = true;
  for (;;) {
    std::string_view key;
    int h = r.next_key(first, key);
    if (h < 0) return false;
    if (h == 0) break;
    std::size_t idx = rec.find(key);
    if (idx != Record<R>::npos) {
      const std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit) return r.map_fault(detail::duplicate_field(fields[idx].name));
      seen |= bit;
      if (!r.colon()) return false;
      r.push_member();
      if (!fields[idx].read_text(r, out)) return false;
    } else {
      if (!r.colon()) return false;
      r.push_member();
      if (!r.skip_value()) return false;
    }
    r.pop_segment();
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!(seen & (std::uint64_t{1} << i)) && !fields[i].optional_in_object)
      return r.map_fault(detail::missing_field(fields[i].name));
  return r.end_map();
}

template <class R>
bool read_record(ValueReader& r, const Record<R>& rec, const nlohmann::json& v, R& out) {
  const auto& fields = rec.fields();
  if (v.is_array() && rec.accepts_array()) {
    const auto& items = v.get_ref<const nlohmann::json::array_t&>();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= items.size()) {
        if (fields[i].optional_in_array) continue;
        return r.fail(detail::invalid_length(i, rec.expected_length()));
      }
      if (!fields[i].read_value(r, items[i], out)) return false;
    }
    if (items.size() > fields.size()) return r.fail(detail::invalid_length(items.size(), "fewer elements in array"));
    return true;
  }
  if (v.is_object()) {
    std::uint64_t seen = 0;
    // Members arrive in ascending key order; the first bad value met is the fault.
    for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>()) {
      std::size_t idx = rec.find(key);
      if (idx == Record<R>::npos) continue;
      seen |= std::uint64_t{1} << idx;
      if (!fields[idx].read_value(r, member, out)) return false;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!(seen & (std::uint64_t{1} << i)) && !fields[i].optional_in_object)
        return r.fail(detail::missing_field(fields[i].name));
    return true;
  }
  return r.invalid_type(v, rec.expected());
}

template <class T>
concept has_record = requires {
  kjson_record(std::type_identity<T>{});
};

template <class T>
struct Codec<T, std::enable_if_t<has_record<T>>> {
  static bool read(TextReader& r, T& out) { return read_record(r, kjson_record(std::type_identity<T>{}), out); }
  static bool read(ValueReader& r, const nlohmann::json& v, T& out) {
    return read_record(r, kjson_record(std::type_identity<T>{}), v, out);
  }
};

// ---------------------------------------------------------------- value kinds

template <>
struct Codec<std::string> {
  static bool read(TextReader& r, std::string& out);
  static bool read(ValueReader& r, const nlohmann::json& v, std::string& out);
};

template <>
struct Codec<bool> {
  static bool read(TextReader& r, bool& out);
  static bool read(ValueReader& r, const nlohmann::json& v, bool& out);
};

template <>
struct Codec<nlohmann::json> {
  static bool read(TextReader& r, nlohmann::json& out);
  static bool read(ValueReader& r, const nlohmann::json& v, nlohmann::json& out);
};

// Any JSON number, integers converted ("f32" / "f64" in faults).
template <>
struct Codec<float> {
  static bool read(TextReader& r, float& out);
  static bool read(ValueReader& r, const nlohmann::json& v, float& out);
};
template <>
struct Codec<double> {
  static bool read(TextReader& r, double& out);
  static bool read(ValueReader& r, const nlohmann::json& v, double& out);
};

namespace detail {

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Fits `n` (an integer of the reader) into I: 1 done, 0 out of range, -1 not an integer.
template <class I>
int fit_integer(const Number& n, I& out) {
  if (n.kind == Number::Kind::unsigned_integer) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return 0;
    out = static_cast<I>(n.u);
    return 1;
  }
  if (n.kind == Number::Kind::signed_integer) {
    if constexpr (std::is_unsigned_v<I>) {
      return 0;  // the reader keeps only negative values as signed
    } else {
      if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return 0;
      out = static_cast<I>(n.i);
      return 1;
    }
  }
  return -1;
}

bool number_of(const nlohmann::json& v, Number& out);

}  // namespace detail

// Integers of every width: a fraction or exponent is an invalid type, an integer outside the
// range an invalid value ("invalid value: integer `200`, expected i8").
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view expected = detail::integer_name<I>();

  static bool read(TextReader& r, I& out) {
    Number n;
    if (!r.read_number(n, expected)) return false;
    switch (detail::fit_integer(n, out)) {
      case 1: return true;
      case 0: return r.invalid_value(n, expected);
      default: return r.invalid_type(n, expected);
    }
  }
  static bool read(ValueReader& r, const nlohmann::json& v, I& out) {
    Number n;
    if (!detail::number_of(v, n)) return r.invalid_type(v, expected);
    switch (detail::fit_integer(n, out)) {
      case 1: return true;
      case 0: return r.invalid_value(n, expected);
      default: return r.invalid_type(v, expected);
    }
  }
};

// Null (or, in object form, absence) is no value.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(TextReader& r, std::optional<T>& out) {
    int n = r.consume_null();
    if (n < 0) return false;
    if (n == 1) {
      out.reset();
      return true;
    }
    return Codec<T>::read(r, out.emplace());
  }
  static bool read(ValueReader& r, const nlohmann::json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(r, v, out.emplace());
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(TextReader& r, std::vector<T>& out) {
    out.clear();
    if (!r.begin_seq("a sequence")) return false;
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      int h = r.next_element(first);
      if (h < 0) return false;
      if (h == 0) break;
      r.push_index(i);
      if (!Codec<T>::read(r, out.emplace_back())) return false;
      r.pop_segment();
    }
    return r.end_seq();
  }
  static bool read(ValueReader& r, const nlohmann::json& v, std::vector<T>& out) {
    out.clear();
    if (!v.is_array()) return r.invalid_type(v, "a sequence");
    const auto& items = v.get_ref<const nlohmann::json::array_t&>();
    out.reserve(items.size());
    for (const auto& item : items)
      if (!Codec<T>::read(r, item, out.emplace_back())) return false;
    return true;
  }
};

}  // namespace kjson
