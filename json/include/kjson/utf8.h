#pragma once
// UTF-8 validation for callers outside the JSON library, with the same rules its reader applies.

#include <string_view>

namespace kjson {

// True when every byte of text belongs to a well-formed UTF-8 sequence (no overlong forms,
// surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace kjson
