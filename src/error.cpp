/*
 * Keeps an error's chain with the newest context at index 0, because context() inserts at the
 * front. describe() lays the chain out for main and indents the extra lines of a multi-line cause
 * to line up under its first line.
 */
#include "error.h"

#include <fmt/format.h>

namespace kavo {

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

std::string Error::describe() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  const bool numbered = chain_.size() > 2;
  for (std::size_t n = 1; n < chain_.size(); ++n) {
    out += '\n';
    // With three entries the causes start "    0: " and "    1: ", and their extra lines get seven
    // spaces. With two entries the single cause gets four spaces and no number.
    out += numbered ? fmt::format("{:>5}: ", n - 1) : std::string("    ");
    const std::string& cause = chain_[n];
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = cause.find('\n', start);
      out.append(cause, start, nl == std::string::npos ? std::string::npos : nl - start);
      if (nl == std::string::npos) break;
      out += '\n';
      out += numbered ? "       " : "    ";
      start = nl + 1;
    }
  }
  return out;
}

std::string main_error_output(const Error& error) { return "Error: " + error.describe() + "\n"; }

}  // namespace kavo
