#pragma once
// How a system error reads in errors and log lines: "{strerror} (os error N)".
#include <string>

namespace kbase {

std::string os_error_text(int error_number);

}  // namespace kbase
