#pragma once
// Reading the process environment: a variable whose value is not valid UTF-8 counts as unset.
#include <optional>
#include <string>
#include <string_view>

namespace kavo::server {

std::optional<std::string> env_utf8(const char* name);
bool is_valid_utf8(std::string_view text);

}  // namespace kavo::server
