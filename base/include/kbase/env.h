#pragma once
// One reader of the process environment. Each variable applies its own rule on top of the
// states it reports (one trims and fails when empty, another lets an empty value stand for
// unset, ...), so the reader itself decides nothing.
#include <optional>
#include <string>
#include <string_view>

namespace kbase {

class EnvValue {
 public:
  enum class State { Unset, NotUtf8, Empty, Set };

  static EnvValue read(const char* name);
  // For tests and for callers that already hold the raw value (nullptr: unset).
  static EnvValue from_raw(const char* raw);

  State state() const { return state_; }
  bool is_set() const { return state_ != State::Unset; }
  // The value when it is UTF-8, the empty string included; none when unset or not UTF-8.
  std::optional<std::string> utf8() const;
  // The bytes as set, whatever they are; empty when unset.
  const std::string& raw() const { return raw_; }

 private:
  EnvValue(State state, std::string raw) : state_(state), raw_(std::move(raw)) {}

  State state_;
  std::string raw_;
};

}  // namespace kbase
