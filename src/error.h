#pragma once
// An error with a chain of causes: the outermost message first, then each cause down to the
// root. Handlers show only the outermost message; `main` shows the whole chain.

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kavo {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error under a new outermost message; the old chain becomes its causes.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;

  const std::string& message() const { return chain_.front(); }
  std::span<const std::string> causes() const { return std::span<const std::string>(chain_).subspan(1); }

  // The chain as `main` shows it after "Error: ": the outermost message; with causes an empty
  // line, "Caused by:" and each cause on its own line indented by four spaces, numbered from 0
  // (right-aligned in five columns, then ": ") when there are two or more. Further lines of a
  // multi-line cause are indented by four, or seven when numbered.
  std::string describe() const;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

// Adds a context message to the error of a failed result.
template <class T>
Result<T> with_context(Result<T>&& r, std::string outer) {
  if (r) return std::move(r);
  return std::unexpected(std::move(r.error()).context(std::move(outer)));
}

// What `main` writes to standard error for a failed start: "Error: " + describe() + "\n".
std::string main_error_output(const Error& error);

}  // namespace kavo
