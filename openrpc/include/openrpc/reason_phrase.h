#pragma once
#include <optional>
#include <string_view>

namespace openrpc {

// The standard reason phrase of an HTTP status code ("Not Found" for 404), or none
// for a code that has no standard phrase.
std::optional<std::string_view> reason_phrase(unsigned status);

}  // namespace openrpc
