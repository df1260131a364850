#pragma once
// QuantizedIndex: one namespace's vectors in memory, searched by brute force.
//
// Each entry is an id, its quantized vector and its optional metadata, at a position
// 0 .. count() - 1. New ids are appended, so positions follow first insertion, except that
// a removal moves the last entry into the freed position.
//
// Thread-safety: every operation may run in any thread at any time. Four reader-writer
// locks guard the id map, the ids, the vectors and the metadata; every operation that
// takes more than one takes them in that order. Adding, removal and clearing hold all
// four write locks for the whole call, so a search sees all or none of one call's
// changes (up to the item where an add stopped with an error). Nothing suspends while a
// lock is held.
#include <cstddef>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "retrieval/filter_columns.h"
#include "retrieval/id_slots.h"
#include "retrieval/kernels.h"
#include "retrieval/quantized_vector.h"
#include "retrieval/top_k.h"
#include "retrieval/vector_matrix.h"
#include "types.h"

namespace kavo::retrieval {

// Vectors in the quantized form they were stored in, `count` of them: vector i is
// codes[i * dimension ..] with scales[i] (int8), or halves[i * dimension ..] (binary16).
struct QuantizedBatch {
  std::span<const float> scales;
  std::span<const std::int8_t> codes;
  std::span<const std::uint16_t> halves;
};

class QuantizedIndex {
 public:
  // The largest dimension whose int8 sums are sure to fit 32 bits.
  static constexpr std::size_t kMaxDimension = 65536;
  // Positions travel as 32-bit numbers through the scan.
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 32;

  // An empty index of `dimension`-component vectors, held as F16 when use_f16 and as Int8
  // otherwise, scored with the kernels of `isa` (which the processor must support).
  QuantizedIndex(std::size_t dimension, bool use_f16, Isa isa = best_isa());
  QuantizedIndex(const QuantizedIndex&) = delete;
  QuantizedIndex& operator=(const QuantizedIndex&) = delete;

  std::size_t dimension() const { return dimension_; }
  bool use_f16() const { return use_f16_; }
  Isa isa() const { return kernels_->isa; }

  // Upserts ids[i] with vectors[i] and metadata[i] (none past the end of `metadata`), in
  // order. A known id keeps its position and gets the new vector and metadata.
  // Errors: "ID count ({ids}) doesn't match vector count ({vectors})" (nothing changes);
  // "Vector dimension mismatch: expected {dimension}, got {length}" (the items before
  // the bad one stay applied).
  std::expected<void, std::string> add_with_metadata(std::span<const std::string> ids,
                                                     std::span<const std::vector<float>> vectors,
                                                     std::span<const std::optional<nlohmann::json>> metadata);

  // add_with_metadata of the dequantized `vectors` (ids and metadata are moved from): the
  // same entries, bit for bit, without the floats in between. `vectors` holds the index's
  // own precision. Errors: "ID count ({ids}) doesn't match vector count ({vectors})" and
  // "Vector dimension mismatch: expected {dimension}, got {length}" when the batch's codes
  // are not dimension() per vector; nothing changes on either.
  std::expected<void, std::string> add_quantized_with_metadata(std::span<std::string> ids,
                                                               const QuantizedBatch& vectors,
                                                               std::span<std::optional<nlohmann::json>> metadata);

  // Makes room for `entries` entries in all, so that a load of known size grows nothing.
  void reserve(std::size_t entries);

  // add_with_metadata with no metadata: a replaced entry loses its metadata.
  std::expected<void, std::string> add(std::span<const std::string> ids, std::span<const std::vector<float>> vectors);

  // The best `top_k` entries that pass `filters` (an empty map filters nothing), best
  // first: higher score first, equal scores in position order, NaN scores last in
  // position order.
  // Error: "Query dimension mismatch: expected {dimension}, got {length}".
  std::expected<std::vector<Hit>, std::string> search_with_filters(
      std::span<const float> query, std::size_t top_k, const std::optional<FilterMap>& filters = std::nullopt) const;

  // Empties the index; dimension and precision stay.
  void clear();

  // Removes `id`, moving the last entry into its position. False when it was absent.
  bool remove(std::string_view id);

  // The dequantized vector of `id`, or none.
  std::optional<std::vector<float>> get_vector(std::string_view id) const;

  // The number of entries.
  std::size_t count() const;

 private:
  // The search proper, under the read locks; `filters` is null or holds at least one pair.
  // Room for `extra` more entries, growing geometrically; under the four write locks.
  void reserve_locked(std::size_t extra);

  std::vector<Hit> scan(std::span<const float> query, std::size_t top_k, const FilterMap* filters) const;
  // Offer the first n entries that pass `filter` (every one when null) to `top`.
  void scan_int8(std::span<const float> query, std::size_t n, const FilterColumns::Resolved* filter, TopK& top) const;
  void scan_f16(std::span<const float> query, std::size_t n, const FilterColumns::Resolved* filter, TopK& top) const;

  // Guarded data, in lock order.
  mutable std::shared_mutex id_map_lock_;
  IdSlots id_map_;  // reads ids_: whoever uses it holds the ids lock too
  mutable std::shared_mutex ids_lock_;
  std::vector<std::string> ids_;
  mutable std::shared_mutex vectors_lock_;
  VectorMatrix vectors_;
  mutable std::shared_mutex metadata_lock_;
  std::vector<std::optional<nlohmann::json>> metadata_;
  FilterColumns filter_columns_;  // derived from ids and metadata; under the metadata lock

  const std::size_t dimension_;
  const bool use_f16_;
  const ScoreKernels* kernels_;
  std::vector<float> f16_scratch_;  // one dequantized vector of a quantized add; under the vectors lock
};

}  // namespace kavo::retrieval
