/*
 * Every set and unset first records the variable's old value, or its absence, in saved_. The
 * destructor replays that list backwards, so a variable changed twice ends at the value it had
 * before the first change.
 */
#include "scoped_env.h"

#include <cstdlib>

namespace kavo::testing {

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv& ScopedEnv::set_or_unset(const std::string& name, const std::optional<std::string>& value) {
  return value ? set(name, *value) : unset(name);
}

ScopedEnv& ScopedEnv::clear_proxies() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unset(name);
  }
  return *this;
}

void ScopedEnv::save(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // The getenv result is copied at once, as a later setenv may overwrite it.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

}  // namespace kavo::testing
