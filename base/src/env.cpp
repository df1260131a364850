/*
 * Sorts a variable into unset, not-UTF-8, empty or set from getenv's pointer, keeping the bytes;
 * utf8() gives text only for the empty and set states.
 */
#include "kbase/env.h"

#include <cstdlib>

#include "kbase/utf8.h"

namespace kbase {

EnvValue EnvValue::read(const char* name) { return from_raw(std::getenv(name)); }

EnvValue EnvValue::from_raw(const char* raw) {
  if (raw == nullptr) return EnvValue(State::Unset, {});
  std::string value(raw);
  // An empty value passes this check, so it reaches the Empty case below.
  if (!utf8::is_valid(value)) return EnvValue(State::NotUtf8, std::move(value));
  if (value.empty()) return EnvValue(State::Empty, {});
  return EnvValue(State::Set, std::move(value));
}

std::optional<std::string> EnvValue::utf8() const {
  if (state_ == State::Empty || state_ == State::Set) return raw_;
  return std::nullopt;
}

}  // namespace kbase
