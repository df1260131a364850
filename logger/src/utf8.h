#pragma once
// UTF-8 helpers for the few places that must look at characters, not bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace klog::utf8 {

// Decodes the character starting at `text[pos]` and advances `pos` past it.
// Returns nullopt (advancing by one byte) for a byte that starts no valid sequence.
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

bool valid(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace klog::utf8
