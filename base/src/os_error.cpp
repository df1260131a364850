#include "kbase/os_error.h"

#include <cstring>

namespace kbase {

std::string os_error_text(int error_number) {
  // strerror_r (GNU form) never fails: it returns a message, unknown numbers included.
  char buffer[256];
  const char* message = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace kbase
