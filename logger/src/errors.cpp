/*
 * Renders each alternative of a LoggerError's variant as one readable line. The local Overloaded
 * template merges the lambdas into a single visitor, and its deduction guide lets the braces build
 * it without naming the lambda types.
 */
#include "logger/errors.h"

#include <fmt/format.h>

namespace kavo_logger {
namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string LoggerError::message() const {
  // The {:?} specifier writes the source quoted and escaped, so an empty source or one with
  // control characters stays visible.
  return std::visit(
      Overloaded{
          [](const InvalidSrc& e) { return fmt::format("invalid log source {:?}", e.src); },
          [](const SrcTooDeep& e) { return fmt::format("log source {:?} has {} parts (at most 3)", e.src, e.parts); },
          [](const Io& e) { return fmt::format("I/O error: {}", e.error.message()); },
          [](const ChannelClosed&) { return std::string("log writer channel closed"); },
          [](const AlreadyShutdown&) { return std::string("logger already shut down"); },
          [](const MessageTooLarge& e) {
            return fmt::format("message too large: {} bytes (limit {})", e.len, e.limit);
          },
          [](const RateLimited& e) {
            return fmt::format("log source {:?} rate limited; retry after {} s", e.src, e.retry_after_secs);
          },
      },
      value);
}

}  // namespace kavo_logger
