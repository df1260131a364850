#pragma once
// TopK: keeps the best k (score, position) pairs of a scan that offers positions in
// increasing order. "Best" is: higher score first under IEEE comparison, equal scores
// (−0 equals +0) in position order, NaN scores after every other score, in position order.
// That is a strict total order, so the result is the same as a stable sort of every pair
// followed by a cut to k.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavo::retrieval {

struct Candidate {
  float score;
  std::uint32_t position;
};

// True when a ranks before b.
inline bool ranks_before(const Candidate& a, const Candidate& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.position < b.position;
}

class TopK {
 public:
  // k must be positive. `expected` bounds how many pairs will be offered; it only sizes
  // the buffer.
  TopK(std::size_t k, std::size_t expected) : k_(k) {
    assert(k > 0);
    kept_.reserve(std::min(k, expected));
  }

  // Positions must come in increasing order.
  void offer(float score, std::uint32_t position) {
    if (kept_.size() < k_) {
      fill(score, position);
    } else if (beats_worst(score)) {
      replace_worst(score, position);
    }
  }

  // offer(scores[j], first + j) for every j < count.
  void offer_run(const float* scores, std::uint32_t first, std::size_t count) {
    std::size_t j = 0;
    for (; j < count && kept_.size() < k_; ++j) fill(scores[j], first + static_cast<std::uint32_t>(j));
    // The common case: nearly every score is below the bar.
    for (; j < count; ++j) {
      if (beats_worst(scores[j])) replace_worst(scores[j], first + static_cast<std::uint32_t>(j));
    }
  }

  // The kept pairs, best first.
  std::vector<Candidate> take_sorted() {
    std::sort(kept_.begin(), kept_.end(), ranks_before);
    return std::move(kept_);
  }

 private:
  // A later position loses every tie, so only a strictly better score gets in.
  bool beats_worst(float score) const { return worst_is_nan_ ? !std::isnan(score) : score > worst_score_; }

  void fill(float score, std::uint32_t position) {
    kept_.push_back({score, position});
    if (kept_.size() == k_) {
      std::make_heap(kept_.begin(), kept_.end(), ranks_before);
      refresh_bar();
    }
  }

  void replace_worst(float score, std::uint32_t position) {
    std::pop_heap(kept_.begin(), kept_.end(), ranks_before);
    kept_.back() = {score, position};
    std::push_heap(kept_.begin(), kept_.end(), ranks_before);
    refresh_bar();
  }

  void refresh_bar() {
    worst_score_ = kept_.front().score;
    worst_is_nan_ = std::isnan(worst_score_);
  }

  std::size_t k_;
  std::vector<Candidate> kept_;  // a heap with the worst pair on top once k pairs are in
  float worst_score_ = 0.0f;
  bool worst_is_nan_ = false;
};

}  // namespace kavo::retrieval
