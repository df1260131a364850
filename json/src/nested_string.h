#pragma once
// The string writer's second form, for text that is itself the content of a JSON string.

#include <string>
#include <string_view>

namespace kjson {

// Appends the literal write_string writes for `text`, escaped once more as the content of an
// outer JSON string (whose own quotes the caller writes): \" for its quotes, \\ for the
// backslash of each escape, and \\\" / \\\\ for its \" and \\ escapes.
void write_string_nested(std::string& out, std::string_view text);

}  // namespace kjson
