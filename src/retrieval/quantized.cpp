/*
 * Keeps entries under string ids, each with a quantized vector (int8 rows or binary16 blocks,
 * fixed at construction), optional JSON metadata and filter columns, held at one shared position
 * across parallel lists. Adds put new ids at the end and overwrite known ones in place; remove
 * moves the last entry into the freed position. A search quantizes the query the way stored
 * vectors are quantized, then scores positions in chunks through the chosen kernel table. Filters
 * can limit scoring to passing positions, and the best top_k are kept. Writers take four locks in
 * one fixed order; readers take shared subsets in the same order.
 */
#include "retrieval/quantized.h"

#include <algorithm>

#include <fmt/format.h>

#include "retrieval/aligned.h"
#include "retrieval/invariant.h"
#include "retrieval/top_k.h"

namespace kavo::retrieval {

namespace {

// Entries scored per kernel call: large enough to amortise the call, small enough that
// the scores stay in L1.
constexpr std::size_t kRowChunk = 256;
// 256 / 16 = 16 blocks, so both paths score 256 entries per kernel call.
constexpr std::size_t kBlockChunk = kRowChunk / kF16BlockLanes;
// Filter masks cover this many positions each.
constexpr std::size_t kMaskLanes = 16;

// A shared empty value for entries past the end of the metadata span, so the add loop can bind a
// reference.
const std::optional<nlohmann::json> kNoMetadata;

}  // namespace

QuantizedIndex::QuantizedIndex(std::size_t dimension, bool use_f16, Isa isa)
    : vectors_(dimension, use_f16),
      dimension_(dimension),
      use_f16_(use_f16),
      kernels_(&score_kernels(isa)),
      f16_scratch_(use_f16 ? dimension : 0) {
  KAVO_INVARIANT(dimension <= kMaxDimension);
}

std::expected<void, std::string> QuantizedIndex::add_with_metadata(
    std::span<const std::string> ids, std::span<const std::vector<float>> vectors,
    std::span<const std::optional<nlohmann::json>> metadata) {
  if (ids.size() != vectors.size()) {
    return std::unexpected(fmt::format("ID count ({}) doesn't match vector count ({})", ids.size(), vectors.size()));
  }
  // Each method here that takes several of these locks takes them in this order, so two callers
  // cannot deadlock on each other.
  std::unique_lock id_map_guard(id_map_lock_);
  std::unique_lock ids_guard(ids_lock_);
  std::unique_lock vectors_guard(vectors_lock_);
  std::unique_lock metadata_guard(metadata_lock_);
  reserve_locked(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A bad vector ends the batch; entries before it stay added.
    if (vectors[i].size() != dimension_) {
      return std::unexpected(
          fmt::format("Vector dimension mismatch: expected {}, got {}", dimension_, vectors[i].size()));
    }
    const std::optional<nlohmann::json>& meta = i < metadata.size() ? metadata[i] : kNoMetadata;
    KAVO_INVARIANT(ids_.size() < kMaxEntries);
    // ids_.size() is the position a new id would take; a known id keeps its position and is
    // overwritten, so ids {"a", "b", "a"} in one batch leave two entries, with "a" holding the
    // third vector and metadata.
    if (const auto [pos, inserted] = id_map_.find_or_insert(ids[i], ids_.size(), ids_); !inserted) {
      KAVO_INVARIANT(pos < ids_.size() && pos < vectors_.size() && pos < metadata_.size());
      vectors_.assign(pos, vectors[i]);
      metadata_[pos] = meta;
      // The filter columns for pos are refreshed from the stored id and metadata so they match the
      // overwrite.
      filter_columns_.assign(pos, ids_[pos], metadata_[pos]);
    } else {
      ids_.push_back(ids[i]);
      vectors_.append(vectors[i]);
      metadata_.push_back(meta);
      // Here pos is the old size, the index of the entries just pushed.
      filter_columns_.append(ids_[pos], metadata_[pos]);
    }
  }
  return {};
}

std::expected<void, std::string> QuantizedIndex::add_quantized_with_metadata(
    std::span<std::string> ids, const QuantizedBatch& vectors, std::span<std::optional<nlohmann::json>> metadata) {
  // At dimension 0 every vector is empty, so the halves cannot count them.
  const std::size_t count = !use_f16_         ? vectors.scales.size()
                            : dimension_ == 0 ? ids.size()
                                              : vectors.halves.size() / dimension_;
  if (ids.size() != count) {
    return std::unexpected(fmt::format("ID count ({}) doesn't match vector count ({})", ids.size(), count));
  }
  const std::size_t components = use_f16_ ? vectors.halves.size() : vectors.codes.size();
  // With dimension 4, three ids and 10 codes this fails and reports 10 / 3 = 3 components.
  if (components != count * dimension_) {
    return std::unexpected(fmt::format("Vector dimension mismatch: expected {}, got {}", dimension_,
                                       count == 0 ? components : components / count));
  }
  std::unique_lock id_map_guard(id_map_lock_);
  std::unique_lock ids_guard(ids_lock_);
  std::unique_lock vectors_guard(vectors_lock_);
  std::unique_lock metadata_guard(metadata_lock_);
  reserve_locked(ids.size());
  // Each vector as the float path would see it: int8 requantized in one pass; binary16
  // dequantized (exactly) and quantized again, so NaN payloads come out as they would.
  auto put = [&](std::size_t i, std::optional<std::size_t> pos) {
    if (use_f16_) {
      // f16_scratch_ is one member shared by every add; only the write locks held here keep two
      // batches from using it at once.
      dequantize_f16(vectors.halves.subspan(i * dimension_, dimension_), f16_scratch_.data());
      if (pos) {
        vectors_.assign(*pos, f16_scratch_);
      } else {
        vectors_.append(f16_scratch_);
      }
      return;
    }
    const auto codes = vectors.codes.subspan(i * dimension_, dimension_);
    if (pos) {
      vectors_.assign_requantized_int8(*pos, codes, vectors.scales[i]);
    } else {
      vectors_.append_requantized_int8(codes, vectors.scales[i]);
    }
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Metadata and, for new ids, the ids themselves are moved out of the caller's spans, so those
    // spans are not const.
    std::optional<nlohmann::json> meta = i < metadata.size() ? std::move(metadata[i]) : std::nullopt;
    KAVO_INVARIANT(ids_.size() < kMaxEntries);
    if (const auto [pos, inserted] = id_map_.find_or_insert(ids[i], ids_.size(), ids_); !inserted) {
      KAVO_INVARIANT(pos < ids_.size() && pos < vectors_.size() && pos < metadata_.size());
      put(i, pos);
      metadata_[pos] = std::move(meta);
      filter_columns_.assign(pos, ids_[pos], metadata_[pos]);
    } else {
      ids_.push_back(std::move(ids[i]));
      put(i, std::nullopt);
      metadata_.push_back(std::move(meta));
      filter_columns_.append(ids_[pos], metadata_[pos]);
    }
  }
  return {};
}

void QuantizedIndex::reserve(std::size_t entries) {
  std::unique_lock id_map_guard(id_map_lock_);
  std::unique_lock ids_guard(ids_lock_);
  std::unique_lock vectors_guard(vectors_lock_);
  std::unique_lock metadata_guard(metadata_lock_);
  // A total entry count, not an extra one; a target at or below the current size does nothing.
  if (entries > ids_.size()) reserve_locked(entries - ids_.size());
}

void QuantizedIndex::reserve_locked(std::size_t extra) {
  const std::size_t want = ids_.size() + extra;
  // Geometric, so that many small adds stay amortised (the id map grows by powers of two).
  auto grow = [](auto& v, std::size_t n) {
    // Example: capacity 100 with 120 wanted reserves 200; 300 wanted reserves 300.
    if (n > v.capacity()) v.reserve(std::max(n, 2 * v.capacity()));
  };
  grow(ids_, want);
  grow(metadata_, want);
  vectors_.reserve(want);
  id_map_.reserve(want, ids_);
}

std::expected<void, std::string> QuantizedIndex::add(std::span<const std::string> ids,
                                                     std::span<const std::vector<float>> vectors) {
  return add_with_metadata(ids, vectors, {});
}

std::expected<std::vector<Hit>, std::string> QuantizedIndex::search_with_filters(
    std::span<const float> query, std::size_t top_k, const std::optional<FilterMap>& filters) const {
  // The dimension is checked before any lock; the id map lock is not taken because the scan reads
  // positions only.
  if (query.size() != dimension_) {
    return std::unexpected(fmt::format("Query dimension mismatch: expected {}, got {}", dimension_, query.size()));
  }
  std::shared_lock ids_guard(ids_lock_);
  std::shared_lock vectors_guard(vectors_lock_);
  std::shared_lock metadata_guard(metadata_lock_);
  if (ids_.empty()) return std::vector<Hit>{};
  // An empty filter map counts as no filter and skips column resolution.
  const FilterMap* active = filters && !filters->empty() ? &*filters : nullptr;
  return scan(query, top_k, active);
}

std::vector<Hit> QuantizedIndex::scan(std::span<const float> query, std::size_t top_k, const FilterMap* filters) const {
  const std::size_t n = std::min(ids_.size(), vectors_.size());
  KAVO_INVARIANT(metadata_.size() == n && filter_columns_.size() == n);
  if (top_k == 0) return {};

  FilterColumns::Resolved filter;
  if (filters) {
    // Filters are resolved once per search and then read by the scans as pass masks; if nothing
    // passes, no scoring happens.
    filter = filter_columns_.resolve(*filters, ids_, metadata_);
    if (filter.none_pass()) return {};
  }

  TopK top(top_k, n);
  if (use_f16_) {
    scan_f16(query, n, filters ? &filter : nullptr, top);
  } else {
    scan_int8(query, n, filters ? &filter : nullptr, top);
  }

  std::vector<Hit> hits;
  const std::vector<Candidate> best = top.take_sorted();
  hits.reserve(best.size());
  // Candidates carry positions; ids and metadata are looked up only for the winners.
  for (const Candidate& c : best) hits.push_back(Hit{ids_[c.position], c.score, metadata_[c.position]});
  return hits;
}

void QuantizedIndex::scan_int8(std::span<const float> query, std::size_t n, const FilterColumns::Resolved* filter,
                               TopK& top) const {
  // Zero-filled to the full stride, so query padding past dimension is zero as the kernels
  // require; code_sum over all of it is what the AVX-512 bias correction needs.
  AlignedVector<std::int8_t> codes(vectors_.stride(), 0);
  const float scale = quantize_int8(query, codes.data());
  std::int32_t code_sum = 0;
  for (std::int8_t c : codes) code_sum += c;
  const Int8Query q{codes.data(), scale, code_sum};
  const Int8Rows rows = vectors_.int8_rows();
  float scores[kRowChunk];
  std::uint32_t picked[kRowChunk];
  // Example: n = 600 gives chunks at 0, 256 and 512, the last holding 88 rows.
  for (std::size_t first = 0; first < n; first += kRowChunk) {
    const std::size_t count = std::min(kRowChunk, n - first);
    if (!filter) {
      kernels_->int8_range(rows, q, first, count, scores);
      top.offer_run(scores, static_cast<std::uint32_t>(first), count);
      continue;
    }
    // Score only the rows that pass.
    std::size_t m = 0;
    // Bit i of a pass mask stands for position group + i; lanes clamps the last group to the end
    // of the chunk.
    for (std::size_t group = first; group < first + count; group += kMaskLanes) {
      const std::size_t lanes = std::min(kMaskLanes, first + count - group);
      // mask & (mask - 1) clears the lowest set bit and ctz gives its index, so mask 0b1010 picks
      // group + 1 then group + 3, in ascending order.
      for (unsigned mask = filter->pass_mask(group, lanes); mask != 0; mask &= mask - 1) {
        picked[m++] = static_cast<std::uint32_t>(group + static_cast<unsigned>(__builtin_ctz(mask)));
      }
    }
    kernels_->int8_list(rows, q, picked, m, scores);
    for (std::size_t j = 0; j < m; ++j) top.offer(scores[j], picked[j]);
  }
}

void QuantizedIndex::scan_f16(std::span<const float> query, std::size_t n, const FilterColumns::Resolved* filter,
                              TopK& top) const {
  std::vector<std::uint16_t> halves(dimension_);
  // The query goes to binary16 and back, so its components are rounded as stored components are
  // before the kernels multiply them.
  quantize_f16(query, halves.data());
  std::vector<float> q(dimension_);
  dequantize_f16(halves, q.data());
  const F16Blocks blocks = vectors_.f16_blocks();
  // Rounded up: n = 40 gives 3 blocks, the last holding 8 real lanes.
  const std::size_t block_count = (n + kF16BlockLanes - 1) / kF16BlockLanes;
  float scores[kBlockChunk * kF16BlockLanes];
  std::uint32_t picked[kBlockChunk];
  std::uint16_t masks[kBlockChunk];
  for (std::size_t first = 0; first < block_count; first += kBlockChunk) {
    const std::size_t count = std::min(kBlockChunk, block_count - first);
    if (!filter) {
      kernels_->f16_range(blocks, q.data(), first, count, scores);
      const std::size_t base = first * kF16BlockLanes;
      // The kernels score every lane of the last block; the min keeps lanes past n out, so with n
      // = 40 only 40 of 48 scores are offered.
      top.offer_run(scores, static_cast<std::uint32_t>(base), std::min(n - base, count * kF16BlockLanes));
      continue;
    }
    // Score only the blocks with a passing lane, and offer only the passing lanes.
    std::size_t m = 0;
    for (std::size_t b = first; b < first + count; ++b) {
      const std::size_t base = b * kF16BlockLanes;
      // The mask is asked only for positions below n, so lanes past the last entry are never
      // offered.
      const std::uint16_t mask = filter->pass_mask(base, std::min(kF16BlockLanes, n - base));
      picked[m] = static_cast<std::uint32_t>(b);
      masks[m] = mask;
      // Branch-free compaction: each block is written at m, but m advances only when some lane
      // passes, so a block with no passing lane is overwritten by the next.
      m += mask != 0;
    }
    kernels_->f16_list(blocks, q.data(), picked, m, scores);
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t base = static_cast<std::size_t>(picked[j]) * kF16BlockLanes;
      for (unsigned mask = masks[j]; mask != 0; mask &= mask - 1) {
        const unsigned l = static_cast<unsigned>(__builtin_ctz(mask));
        top.offer(scores[j * kF16BlockLanes + l], static_cast<std::uint32_t>(base + l));
      }
    }
  }
}

void QuantizedIndex::clear() {
  // All four write locks at once: emptying the lists one at a time would let an add that
  // slips in between leave the id map pointing past empty lists.
  std::unique_lock id_map_guard(id_map_lock_);
  std::unique_lock ids_guard(ids_lock_);
  std::unique_lock vectors_guard(vectors_lock_);
  std::unique_lock metadata_guard(metadata_lock_);
  id_map_.clear();
  ids_.clear();
  vectors_.clear();
  metadata_.clear();
  filter_columns_.clear();
}

bool QuantizedIndex::remove(std::string_view id) {
  std::unique_lock id_map_guard(id_map_lock_);
  std::unique_lock ids_guard(ids_lock_);
  std::unique_lock vectors_guard(vectors_lock_);
  std::unique_lock metadata_guard(metadata_lock_);
  // Gives the removed entry's position, or nothing when the id is unknown.
  const auto erased = id_map_.erase(id, ids_);
  if (!erased) return false;
  const std::size_t pos = *erased;
  KAVO_INVARIANT(!ids_.empty() && pos < ids_.size() && ids_.size() == vectors_.size() &&
                 ids_.size() == metadata_.size());
  // Swap-remove keeps positions dense: the last entry moves into pos and the id map is repointed
  // from last to pos, so with five entries, removing position 1 moves entry 4 to position 1.
  const std::size_t last = ids_.size() - 1;
  if (pos != last) {
    ids_[pos] = std::move(ids_[last]);
    metadata_[pos] = std::move(metadata_[last]);
    id_map_.repoint(ids_[pos], last, pos);
  }
  // vectors_ and filter_columns_ move their own last entry, so every list stays aligned at each
  // position.
  vectors_.swap_remove(pos);
  filter_columns_.swap_remove(pos);
  ids_.pop_back();
  metadata_.pop_back();
  return true;
}

std::optional<std::vector<float>> QuantizedIndex::get_vector(std::string_view id) const {
  std::shared_lock id_map_guard(id_map_lock_);
  std::shared_lock ids_guard(ids_lock_);
  std::shared_lock vectors_guard(vectors_lock_);
  const auto pos = id_map_.find(id, ids_);
  if (!pos) return std::nullopt;
  KAVO_INVARIANT(*pos < vectors_.size());
  return vectors_.get(*pos).to_f32();
}

std::size_t QuantizedIndex::count() const {
  std::shared_lock ids_guard(ids_lock_);
  return ids_.size();
}

}  // namespace kavo::retrieval
