#pragma once
// Compact JSON output: no white space, object members in the value's own (ascending byte) key
// order, numbers in their shortest round-trip form (kjson/number.h), strings with `"`, `\` and
// control characters escaped and everything else as raw UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kjson/number.h"

namespace kjson {

// Appends `value` to `out`.
void write(std::string& out, const nlohmann::json& value);
std::string to_string(const nlohmann::json& value);

// A JSON string: \" \\ \b \f \n \r \t, other control characters as \u00XX (lower-case hex).
// Bytes that are not valid UTF-8 are written as U+FFFD, so the output is always valid JSON.
void write_string(std::string& out, std::string_view text);

// A 32-bit float is widened to double first (33.3f gives 33.29999923706055).
inline void write_number(std::string& out, double value) { append_double(out, value); }
inline void write_number(std::string& out, float value) { append_double(out, static_cast<double>(value)); }

// Writes an object whose members come in the order they are added (envelopes and records whose
// wire order is fixed, unlike the sorted keys of a JSON value). The object is closed by close()
// or, at the latest, by the destructor.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(&out) { out_->push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { close(); }

  ObjectWriter& value(std::string_view key, const nlohmann::json& v) {
    kjson::write(this->key(key), v);
    return *this;
  }
  ObjectWriter& string(std::string_view key, std::string_view v) {
    write_string(this->key(key), v);
    return *this;
  }
  ObjectWriter& integer(std::string_view key, std::int64_t v) {
    append_integer(this->key(key), v);
    return *this;
  }
  ObjectWriter& unsigned_integer(std::string_view key, std::uint64_t v) {
    append_unsigned(this->key(key), v);
    return *this;
  }
  ObjectWriter& number(std::string_view key, double v) {
    append_double(this->key(key), v);
    return *this;
  }
  ObjectWriter& boolean(std::string_view key, bool v) {
    this->key(key) += v ? "true" : "false";
    return *this;
  }
  // Writes the separator and the key; the caller appends the member's value to the returned
  // buffer (a nested ObjectWriter, for instance).
  std::string& key(std::string_view key);

  void close() {
    if (out_) out_->push_back('}');
    out_ = nullptr;
  }

 private:
  std::string* out_;
  bool first_ = true;
};

}  // namespace kjson
