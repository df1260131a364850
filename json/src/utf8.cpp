/*
 * Checks that a whole string is well-formed UTF-8. ASCII bytes advance by one and other sequences
 * by their checked length; any invalid sequence fails.
 */
#include "kjson/utf8.h"

#include "utf8.h"

namespace kjson {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = utf8_sequence_length(text.data() + i, text.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace kjson
