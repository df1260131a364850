#pragma once
// Why the file log sink refused a record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

namespace kavo_logger {

struct LoggerError {
  struct InvalidSrc {
    std::string src;
  };
  struct SrcTooDeep {
    std::string src;
    std::size_t parts;
  };
  struct Io {
    std::error_code error;
  };
  struct ChannelClosed {};
  struct AlreadyShutdown {};
  struct MessageTooLarge {
    std::size_t len;
    std::size_t limit;
  };
  struct RateLimited {
    std::string src;
    std::uint32_t retry_after_secs;
  };

  std::variant<InvalidSrc, SrcTooDeep, Io, ChannelClosed, AlreadyShutdown, MessageTooLarge, RateLimited> value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // A one-line description, e.g. "message too large: 2049 bytes (limit 2048)".
  std::string message() const;
};

}  // namespace kavo_logger
