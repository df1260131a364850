#pragma once
// Indented JSON output for people and agents to read: two spaces per level, one member or element
// per line, "key": value, and {} / [] for empty containers. Numbers, strings and key order are
// exactly those of the compact writer (kjson/writer.h); a scalar comes out as its compact text.
// There is no trailing newline.

#include <string>

#include <nlohmann/json.hpp>

namespace kjson {

// Appends `value` to `out`.
void write_pretty(std::string& out, const nlohmann::json& value);
std::string to_pretty_string(const nlohmann::json& value);

// Appends the indented text of `value` as a JSON string literal, in one pass: the same bytes as
// write_string(out, to_pretty_string(value)).
void write_pretty_as_string(std::string& out, const nlohmann::json& value);

}  // namespace kjson
