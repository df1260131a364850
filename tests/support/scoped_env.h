#pragma once
// Sets or unsets environment variables for one test and restores them, in reverse order,
// when it goes. Not thread-safe, like the environment itself.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavo::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);
  // set, or unset when there is no value.
  ScopedEnv& set_or_unset(const std::string& name, const std::optional<std::string>& value);
  // Unsets every proxy variable, in both spellings.
  ScopedEnv& clear_proxies();

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kavo::testing
