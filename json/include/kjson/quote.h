#pragma once
// Debug-style quoting of texts and paths inside messages ("{path:?}").

#include <string>
#include <string_view>

namespace kjson {

// The text between double quotes with `"`, `\`, line feed, carriage return, tab and NUL escaped
// as \" \\ \n \r \t \0, every other control character as \u{XX} (lower-case hex, no leading
// zeros) and every byte that is not part of valid UTF-8 as \xNN. Other characters stay as they are.
std::string debug_quote(std::string_view text);

// Appends the same to `out`.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace kjson
