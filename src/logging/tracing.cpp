#include "logging/tracing.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kavo::logging {

std::filesystem::path log_dir() {
  std::filesystem::path home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
      home = found->pw_dir;
    } else {
      home = "/tmp";
    }
  }
  return home / "kavo" / "var" / "logs";
}

// The pipeline is being built; until it lands, events are dropped.
void init_tracing() {}

}  // namespace kavo::logging
