// TransactionId: the u64 id of a commit. Ids grow by one per write transaction; both commit
// slots of a new file hold 0.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace pelm {

class TransactionId {
 public:
  constexpr TransactionId() = default;
  constexpr explicit TransactionId(std::uint64_t raw) : raw_(raw) {}

  constexpr std::uint64_t raw() const noexcept { return raw_; }
  constexpr TransactionId next() const noexcept { return TransactionId(raw_ + 1); }
  // The id before this one; none for id 0.
  constexpr std::optional<TransactionId> parent() const noexcept {
    if (raw_ == 0) return std::nullopt;
    return TransactionId(raw_ - 1);
  }

  friend constexpr auto operator<=>(const TransactionId&, const TransactionId&) = default;

 private:
  std::uint64_t raw_ = 0;
};

}  // namespace pelm
