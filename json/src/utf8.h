#pragma once
// UTF-8 sequence checks shared by the reader, the writer and the quoting helper.

#include <cstddef>

namespace kjson {

// Length (2 to 4) of the well-formed multi-byte UTF-8 sequence at p, or 0 when the bytes there
// are not one (overlong forms, surrogates and code points above U+10FFFF included). p[0] >= 0x80.
inline std::size_t utf8_sequence_length(const char* p, std::size_t avail) {
    auto b = [p](std::size_t k) { return static_cast<unsigned char>(p[k]); };
    auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    unsigned char c0 = b(0);
    if (c0 < 0xC2) return 0;
    if (c0 < 0xE0) return (avail >= 2 && cont(1)) ? 2 : 0;
    if (c0 < 0xF0) {
        if (avail < 3 || !cont(1) || !cont(2)) return 0;
        if (c0 == 0xE0 && b(1) < 0xA0) return 0;
        if (c0 == 0xED && b(1) > 0x9F) return 0;
        return 3;
    }
    if (c0 < 0xF5) {
        if (avail < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (c0 == 0xF0 && b(1) < 0x90) return 0;
        if (c0 == 0xF4 && b(1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// The code point of a sequence that utf8_sequence_length accepted.
inline char32_t utf8_decode(const char* p, std::size_t len) {
    auto b = [p](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(p[k])); };
    switch (len) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
        return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

}  // namespace kjson
