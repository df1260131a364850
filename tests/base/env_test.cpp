/*
 * Checks that EnvValue sorts a variable into unset, empty, set or not UTF-8, first from raw C
 * strings through from_raw and then from the live process environment through read.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kbase/env.h"

namespace kbase {
namespace {

TEST(EnvValue, ReportsTheFourStates) {
  struct Case {
    const char* raw;  // nullptr: unset
    EnvValue::State state;
    std::optional<std::string> utf8;
  };
  const Case cases[] = {
      {nullptr, EnvValue::State::Unset, std::nullopt},
      {"", EnvValue::State::Empty, ""},
      {"/srv/data", EnvValue::State::Set, "/srv/data"},
      {" ", EnvValue::State::Set, " "},  // the reader trims nothing
      {"caf\xC3\xA9", EnvValue::State::Set, "caf\xC3\xA9"},
      {"bad\xFF", EnvValue::State::NotUtf8, std::nullopt},
      {"\xED\xA0\x80", EnvValue::State::NotUtf8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw ? c.raw : "(unset)");
    const EnvValue value = EnvValue::from_raw(c.raw);
    EXPECT_EQ(value.state(), c.state);
    // is_set is true for Empty and NotUtf8 as well as Set; only a null pointer counts as unset.
    EXPECT_EQ(value.is_set(), c.raw != nullptr);
    EXPECT_EQ(value.utf8(), c.utf8);
    // raw() returns the bytes unchanged even when they fail UTF-8, and an unset variable reads as
    // "".
    EXPECT_EQ(value.raw(), c.raw ? c.raw : "");
  }
}

TEST(EnvValue, ReadsTheProcessEnvironment) {
  const char* name = "KBASE_ENV_TEST_VARIABLE";
  ::unsetenv(name);
  EXPECT_EQ(EnvValue::read(name).state(), EnvValue::State::Unset);
  ::setenv(name, "value", 1);
  EXPECT_EQ(EnvValue::read(name).utf8(), "value");
  ::setenv(name, "", 1);
  EXPECT_EQ(EnvValue::read(name).state(), EnvValue::State::Empty);
  ::unsetenv(name);
}

}  // namespace
}  // namespace kbase
