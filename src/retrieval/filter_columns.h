#pragma once
// Search filters and the columns that make them cheap.
//
// A filter map passes an entry when every (key, value) pair matches the entry's candidate
// text for the key: the metadata member `key` when the metadata is an object and that
// member is a string; otherwise, for "book", "page" and "topic", the first, second and
// fourth "::"-separated part of the id; otherwise there is no candidate and the entry
// fails. Texts match when equal after folding ASCII A-Z to a-z.
//
// FilterColumns keeps, for each key a filter has named, the folded candidate of every
// entry as a small integer code, so that a filtered scan compares one integer per entry
// and key. A column is built the first time a filter names its key and is kept current
// by every change after; at most `capacity` columns are kept, the least recently used
// going first. One filter uses at most `capacity` columns: its further pairs are tried on
// each entry itself, so a filter of many keys cannot make a column of every one.
//
// Thread-safety: the writers (append, assign, swap_remove, clear) need the caller to
// exclude every other call; resolve() may run in any number of threads at once, and
// the columns it returns stay valid and unchanged until the next writer call.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kbase/keyed_hash.h"

namespace kavo::retrieval {

using FilterMap = std::map<std::string, std::string>;

// The entry's candidate text for `key`, or none.
std::optional<std::string_view> filter_candidate(std::string_view key, std::string_view id,
                                                 const std::optional<nlohmann::json>& metadata);

// Equal byte lengths and equal bytes once ASCII A-Z are folded to a-z.
bool filter_texts_match(std::string_view a, std::string_view b);

class FilterColumns {
 public:
  class Column;

  // A filter map resolved to (column, code) terms: an entry passes when its code in every
  // term's column is the term's code.
  class Resolved {
   public:
    // True when no entry can pass (a key or value that no entry has). The resolution then
    // stopped there, so passes() and pass_mask() are meaningful only when this is false.
    bool none_pass() const { return none_pass_; }
    bool passes(std::size_t pos) const {
      for (const Term& t : terms_) {
        if (t.codes[pos] != t.code) return false;
      }
      return residual_.empty() || residual_passes(pos);
    }
    // Bit l of the result is passes(first + l), for l < count <= 16.
    std::uint16_t pass_mask(std::size_t first, std::size_t count) const;

   private:
    friend class FilterColumns;
    struct Term {
      const std::uint32_t* codes;
      std::uint32_t code;
    };
    // A pair without a column, matched against the entry's id and metadata.
    struct Pair {
      std::string key;
      std::string value;
    };
    bool residual_passes(std::size_t pos) const;

    bool none_pass_ = false;
    std::vector<Term> terms_;
    std::vector<std::shared_ptr<const Column>> keep_;
    std::vector<Pair> residual_;
    std::span<const std::string> ids_;
    std::span<const std::optional<nlohmann::json>> metadata_;
  };

  explicit FilterColumns(std::size_t capacity = 16);
  ~FilterColumns();
  FilterColumns(const FilterColumns&) = delete;
  FilterColumns& operator=(const FilterColumns&) = delete;

  // Entry `size()` is (id, metadata).
  void append(std::string_view id, const std::optional<nlohmann::json>& metadata);
  // Entry `pos` is now (id, metadata).
  void assign(std::size_t pos, std::string_view id, const std::optional<nlohmann::json>& metadata);
  // The last entry moves into `pos` and the last position goes.
  void swap_remove(std::size_t pos);
  void clear();
  std::size_t size() const { return size_; }
  // The columns kept, for tests: never more than the capacity.
  std::size_t cached_columns() const {
    std::lock_guard lock(mutex_);
    return columns_.size();
  }

  // `ids` and `metadata` are the entries' current ids and metadata, size() of each; they
  // are read to build a column that is not there yet, and by the result for the pairs
  // beyond the columns it uses, so they must outlive it unchanged.
  Resolved resolve(const FilterMap& filters, std::span<const std::string> ids,
                   std::span<const std::optional<nlohmann::json>> metadata) const;

 private:
  std::size_t capacity_;
  kbase::HashKey hash_key_ = kbase::HashKey::random();
  std::size_t size_ = 0;
  mutable std::mutex mutex_;  // guards columns_ and clock_ among concurrent resolve() calls
  mutable std::map<std::string, std::shared_ptr<Column>, std::less<>> columns_;
  mutable std::uint64_t clock_ = 0;
};

}  // namespace kavo::retrieval
