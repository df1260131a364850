/*
 * Each set or unset first saves the variable's current value, or its absence, and the destructor
 * replays the saved entries newest first, so a name changed several times ends with the value it
 * had before the first change.
 */
#pragma once
// Sets or clears environment variables for one test and restores them afterwards.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavo::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    // Walking backwards applies the oldest entry for a repeated name last; an empty optional
    // becomes unsetenv rather than an empty value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    unsetenv(name.c_str());
  }
  // Clears every proxy variable, both spellings.
  void clear_proxies() {
    for (const char* n :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unset(n);
    }
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kavo::testing
