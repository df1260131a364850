#pragma once
// The Unicode White_Space property, and trimming by it.
#include <string_view>

namespace kbase {

bool is_white_space(char32_t c);

// text without its leading and trailing White_Space characters. Bytes that are not UTF-8
// are not white space and stop the trim.
std::string_view trim_white_space(std::string_view text);

}  // namespace kbase
