#pragma once
// Per-source token buckets: each source may log a burst, then a fixed number of
// records per whole second of the wall clock. A source refused without a break
// for violation_secs seconds is blocked for block_secs seconds, then starts again
// with a full bucket. At most max_sources sources are tracked; a new one evicts
// the least recently seen.
//
// Thread-safe: one short lock per check.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavo_logger {

struct SourceBucket {
  std::optional<std::uint64_t> violation_start;  // first second of the current run of refusals
  double tokens = 0;
  std::uint64_t last_refill = 0;
  std::uint64_t last_seen = 0;      // the eviction key
  std::uint64_t blocked_until = 0;  // 0: not blocked
};

struct RateDecision {
  enum class Outcome { Allowed, Limited, Blocked };
  Outcome outcome;
  std::uint32_t retry_after_secs;  // 0 when allowed
};

class RateLimiter {
 public:
  RateLimiter(double rate, std::size_t max_sources, std::uint32_t burst, std::uint32_t violation_secs,
              std::uint32_t block_secs, bool enabled);

  bool enabled() const { return enabled_; }

  // Decides for one record of `src` now (wall clock, whole seconds).
  RateDecision check(std::string_view src);
  // The same at a given second since the Unix epoch.
  RateDecision check_at(std::string_view src, std::uint64_t now);

  std::size_t tracked_sources() const;

 private:
  struct SeededHash {
    using is_transparent = void;
    std::uint64_t seed;
    std::size_t operator()(std::string_view s) const;
  };

  const double rate_;
  const std::size_t max_sources_;
  const std::uint32_t burst_;
  const std::uint32_t violation_secs_;
  const std::uint32_t block_secs_;
  const bool enabled_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SourceBucket, SeededHash, std::equal_to<>> buckets_;
};

}  // namespace kavo_logger
