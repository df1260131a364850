/*
 * Maps an HTTP status code to its standard reason phrase by binary search over a compile-time
 * table sorted by code; codes not in the table, including 306 and 418, give no phrase.
 */
#include "openrpc/reason_phrase.h"

#include <algorithm>
#include <array>
#include <utility>

namespace openrpc {
namespace {

// The status codes HTTP semantics defines, with their phrases; sorted by code.
// 306 and 418 are reserved as unused there and so have no phrase.
constexpr std::array<std::pair<unsigned, std::string_view>, 44> kPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {426, "Upgrade Required"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
}};

// The lower_bound in reason_phrase needs the table sorted by code, so an out-of-order entry fails
// compilation here rather than making lookups miss.
static_assert(std::ranges::is_sorted(kPhrases, {}, &std::pair<unsigned, std::string_view>::first));

}  // namespace

std::optional<std::string_view> reason_phrase(unsigned status) {
  // lower_bound gives the first entry whose code is not below status; for 418 that is 421, so the
  // equality check below is needed.
  auto it = std::ranges::lower_bound(kPhrases, status, {}, &std::pair<unsigned, std::string_view>::first);
  // End is reached for codes above 505, such as 599.
  if (it == kPhrases.end() || it->first != status) return std::nullopt;
  return it->second;
}

}  // namespace openrpc
