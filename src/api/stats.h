#pragma once
// The process's resident memory, as the stats report and the start-up summary give it.
#include <cstdint>
#include <string_view>

namespace kavo::api::stats {

// The resident set size in bytes from the text of /proc/self/statm: its second
// white-space-separated field (an optional '+' and decimal digits) times page_size.
// 0 when the text is not UTF-8, has fewer than two fields, the field is anything else
// or exceeds 2^64 - 1, or the product overflows.
std::uint64_t resident_bytes_from_statm(std::string_view statm, std::uint64_t page_size);

// The process's resident set size in bytes, from /proc/self/statm and the system page
// size; 0 on any failure.
std::uint64_t get_process_memory();

}  // namespace kavo::api::stats
