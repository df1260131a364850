/*
 * Applies a per-source token bucket, under one mutex, to decide whether a record may pass. Each
 * source starts with burst tokens and regains rate tokens per elapsed second. A source that stays
 * out of tokens through violation_secs seconds is blocked for block_secs, then restarts full. Once
 * max_sources buckets exist, the least recently seen source is dropped to admit a new one.
 */
#include "logger/ratelimit.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

#include <xxhash.h>

namespace kavo_logger {
namespace {

std::uint64_t random_seed() {
  std::random_device device;
  // The first draw fills the upper 32 bits and is XORed with the second.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

std::uint64_t wall_clock_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::size_t RateLimiter::SeededHash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(XXH3_64bits_withSeed(s.data(), s.size(), seed));
}

RateLimiter::RateLimiter(double rate, std::size_t max_sources, std::uint32_t burst, std::uint32_t violation_secs,
                         std::uint32_t block_secs, bool enabled)
    : rate_(rate),
      max_sources_(max_sources),
      burst_(burst),
      violation_secs_(violation_secs),
      block_secs_(block_secs),
      enabled_(enabled),
      buckets_(0, SeededHash{random_seed()}) {}

RateDecision RateLimiter::check(std::string_view src) { return check_at(src, wall_clock_secs()); }

RateDecision RateLimiter::check_at(std::string_view src, std::uint64_t now) {
  using Outcome = RateDecision::Outcome;
  std::lock_guard lock(mutex_);

  auto it = buckets_.find(src);
  if (it == buckets_.end()) {
    // The empty check keeps min_element off an empty map. With max_sources 0, the map holds one
    // source, replaced by each new one.
    if (!buckets_.empty() && buckets_.size() >= max_sources_) {
      const auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
      });
      buckets_.erase(oldest);
    }
    SourceBucket fresh;
    fresh.tokens = burst_;
    fresh.last_refill = now;
    fresh.last_seen = now;
    it = buckets_.emplace(std::string(src), fresh).first;
  }
  SourceBucket& bucket = it->second;
  bucket.last_seen = now;

  if (bucket.blocked_until > now) return {Outcome::Blocked, saturate_u32(bucket.blocked_until - now)};
  if (bucket.blocked_until != 0) {
    // The block has run out: start again with a full bucket.
    bucket.violation_start.reset();
    bucket.tokens = burst_;
    bucket.last_refill = now;
    bucket.blocked_until = 0;
  } else if (now > bucket.last_refill) {
    bucket.tokens =
        std::min(bucket.tokens + static_cast<double>(now - bucket.last_refill) * rate_, static_cast<double>(burst_));
    bucket.last_refill = now;
  }

  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    // Any allowed record ends the violation run.
    bucket.violation_start.reset();
    return {Outcome::Allowed, 0};
  }
  if (!bucket.violation_start) bucket.violation_start = now;
  // With violation_secs 3, a source out of tokens at seconds 10 and 11 is Limited; at 12 the run
  // is 3 and the block starts.
  const std::uint64_t run = (now >= *bucket.violation_start ? now - *bucket.violation_start : 0) + 1;
  if (run >= violation_secs_) {
    // Saturates instead of wrapping when now is near the maximum.
    bucket.blocked_until = now > std::numeric_limits<std::uint64_t>::max() - block_secs_
                               ? std::numeric_limits<std::uint64_t>::max()
                               : now + block_secs_;
    bucket.tokens = 0;
    bucket.violation_start.reset();
    return {Outcome::Blocked, block_secs_};
  }
  return {Outcome::Limited, 1};
}

std::size_t RateLimiter::tracked_sources() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace kavo_logger
