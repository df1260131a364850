#pragma once
// The {found} part of "invalid type: {found}, expected {what}": how a fault names the value met.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kjson/number.h"

namespace kjson {

std::string unexpected_number(const Number& n);         // integer `5`, floating point `1.5`
std::string unexpected_string(std::string_view s);      // string "x"
std::string unexpected_value(const nlohmann::json& v);  // null, boolean `true`, sequence, map, ...

}  // namespace kjson
