#pragma once
// UTF-8 checks for reply bodies, which arrive as raw bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace openrpc::utf8 {

// Where a byte string stops being UTF-8.
struct Utf8Error {
  std::size_t valid_up_to;               // length of the valid prefix
  std::optional<std::size_t> error_len;  // bytes of the invalid sequence; none when the text ends mid-sequence

  // "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index 3".
  std::string message() const;
};

// None when bytes is well-formed UTF-8.
std::optional<Utf8Error> validate(std::string_view bytes);

// bytes with each maximal invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace openrpc::utf8
