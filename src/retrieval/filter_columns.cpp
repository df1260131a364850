/*
 * Implements filter matching and the per-key columns of interned codes. The writers (append,
 * assign, swap_remove) forward each change to every existing column, so codes_[pos] stays aligned
 * with entry pos. resolve() turns a filter map into terms, each a pointer to a column's code array
 * plus the wanted code. Under the mutex it builds any missing column from the given ids and
 * metadata and evicts least recently used columns beyond capacity. Pairs beyond capacity become
 * residual pairs that are matched text by text. Resolved holds shared_ptrs to its columns, so a
 * later eviction does not free codes it still reads.
 */
#include "retrieval/filter_columns.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <unordered_map>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kavo::retrieval {

namespace {

// Code 0 means both "no candidate" and "value unknown". Real codes start at 1, because texts_ and
// uses_ begin with one unused slot.
constexpr std::uint32_t kNoCandidate = 0;
constexpr std::string_view kIdSeparator = "::";
constexpr std::size_t kMaxIdParts = 5;

// Only ASCII letters fold; bytes of 0x80 and above are compared as they are, so non-ASCII text
// matches only byte for byte.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold_ascii(c);
  return out;
}

// Part `index` of the id split at "::" into at most five parts, left to right; the last
// part keeps any further separators.
std::optional<std::string_view> id_part(std::string_view id, std::size_t index) {
  std::size_t start = 0;
  // Only the first four separators split. After the loop, start points past the fourth, so
  // "a::b::c::d::e::f" gives part 4 = "e::f".
  for (std::size_t part = 0; part < kMaxIdParts - 1; ++part) {
    const std::size_t end = id.find(kIdSeparator, start);
    if (end == std::string_view::npos) {
      // The id ran out of separators, and only the part reached here is the tail. For "a::b",
      // index 1 gives "b" and index 3 gives none.
      if (part == index) return id.substr(start);
      return std::nullopt;
    }
    if (part == index) return id.substr(start, end - start);
    start = end + kIdSeparator.size();
  }
  if (index == kMaxIdParts - 1) return id.substr(start);
  return std::nullopt;
}

}  // namespace

bool FilterColumns::Resolved::residual_passes(std::size_t pos) const {
  for (const Pair& p : residual_) {
    // The candidate is recomputed from the entry's id and metadata on every call; residual pairs
    // have no cached codes.
    const auto candidate = filter_candidate(p.key, ids_[pos], metadata_[pos]);
    if (!candidate || !filter_texts_match(*candidate, p.value)) return false;
  }
  return true;
}

std::uint16_t FilterColumns::Resolved::pass_mask(std::size_t first, std::size_t count) const {
  assert(count <= 16);
  // Starts with the low count bits set, so count 3 gives 0b111. Each term then clears the lanes it
  // rejects.
  std::uint32_t mask = count == 16 ? 0xffffu : (1u << count) - 1;
  // With residual pairs, each lane needs passes(), which also checks the terms, so the term-only
  // paths below are skipped.
  if (!residual_.empty()) {
    for (std::size_t l = 0; l < count; ++l) {
      if (!passes(first + l)) mask &= ~(1u << l);
    }
    return static_cast<std::uint16_t>(mask);
  }
#ifdef __SSE2__
  // Only full blocks of 16 take SSE2, as four unaligned loads of four codes each.
  if (count == 16) {
    for (const Term& t : terms_) {
      const __m128i code = _mm_set1_epi32(static_cast<int>(t.code));
      const auto* p = reinterpret_cast<const __m128i*>(t.codes + first);
      const __m128i e0 = _mm_cmpeq_epi32(_mm_loadu_si128(p), code);
      const __m128i e1 = _mm_cmpeq_epi32(_mm_loadu_si128(p + 1), code);
      const __m128i e2 = _mm_cmpeq_epi32(_mm_loadu_si128(p + 2), code);
      const __m128i e3 = _mm_cmpeq_epi32(_mm_loadu_si128(p + 3), code);
      // An equal lane is all ones. Packing 32 to 16 to 8 bits with signed saturation keeps -1 as
      // -1 and 0 as 0, so movemask yields one bit per entry, in entry order.
      const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(e0, e1), _mm_packs_epi32(e2, e3));
      mask &= static_cast<std::uint32_t>(_mm_movemask_epi8(bytes));
    }
    return static_cast<std::uint16_t>(mask);
  }
#endif
  // Partial blocks and builds without SSE2 compare lane by lane. With no terms, the mask stays all
  // set and every entry passes.
  for (const Term& t : terms_) {
    std::uint32_t m = 0;
    for (std::size_t l = 0; l < count; ++l) m |= static_cast<std::uint32_t>(t.codes[first + l] == t.code) << l;
    mask &= m;
  }
  return static_cast<std::uint16_t>(mask);
}

std::optional<std::string_view> filter_candidate(std::string_view key, std::string_view id,
                                                 const std::optional<nlohmann::json>& metadata) {
  // A metadata string wins over the id part. A member that is present but not a string falls back
  // to the id rule for book, page and topic. The returned view points into the metadata or the id,
  // so it lives only as long as they do.
  if (metadata && metadata->is_object()) {
    const auto it = metadata->find(key);
    if (it != metadata->end() && it->is_string()) return std::string_view(it->get_ref<const std::string&>());
  }
  if (key == "book") return id_part(id, 0);
  if (key == "page") return id_part(id, 1);
  if (key == "topic") return id_part(id, 3);
  return std::nullopt;
}

bool filter_texts_match(std::string_view a, std::string_view b) {
  // Folding never changes a byte's length, so unequal sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

// The folded candidates of one key, interned: codes[pos] is the code of entry pos's
// candidate, kNoCandidate when it has none. A code whose last user goes is recycled.
class FilterColumns::Column {
 public:
  Column(std::string key, const kbase::HashKey& hash_key)
      : key_(std::move(key)), dictionary_(0, kbase::KeyedStringHash{.key = hash_key}) {}

  const std::string& key() const { return key_; }
  const std::vector<std::uint32_t>& codes() const { return codes_; }
  std::uint64_t last_use = 0;

  void push(std::string_view id, const std::optional<nlohmann::json>& metadata) {
    codes_.push_back(code_for(id, metadata));
  }
  void set(std::size_t pos, std::string_view id, const std::optional<nlohmann::json>& metadata) {
    // The new code is taken before the old one is released. When the text is unchanged and this
    // entry is its only user, releasing first would erase the text and recycle its code.
    const std::uint32_t code = code_for(id, metadata);
    release(codes_[pos]);
    codes_[pos] = code;
  }
  void swap_remove(std::size_t pos) {
    // Works when pos is the last position too: the self-copy is then popped.
    release(codes_[pos]);
    codes_[pos] = codes_.back();
    codes_.pop_back();
  }
  // The code of a folded text, kNoCandidate when no entry has it.
  std::uint32_t find(const std::string& folded_text) const {
    const auto it = dictionary_.find(folded_text);
    return it == dictionary_.end() ? kNoCandidate : it->second;
  }

 private:
  // Example: the first text seen gets code 1, since texts_ already holds one element. A text seen
  // again only gains a use.
  std::uint32_t code_for(std::string_view id, const std::optional<nlohmann::json>& metadata) {
    const auto candidate = filter_candidate(key_, id, metadata);
    if (!candidate) return kNoCandidate;
    auto [it, inserted] = dictionary_.try_emplace(folded(*candidate), kNoCandidate);
    if (inserted) {
      if (free_.empty()) {
        it->second = static_cast<std::uint32_t>(texts_.size());
        // The pointer addresses the map's key. Unordered_map nodes keep their address across
        // rehashing, so it stays valid until the erase in release().
        texts_.push_back(&it->first);
        uses_.push_back(0);
      } else {
        it->second = free_.back();
        free_.pop_back();
        texts_[it->second] = &it->first;
      }
    }
    ++uses_[it->second];
    return it->second;
  }

  void release(std::uint32_t code) {
    if (code == kNoCandidate) return;
    assert(uses_[code] > 0);
    // At zero uses the text leaves the dictionary and its code goes to free_. texts_ and uses_
    // never shrink.
    if (--uses_[code] == 0) {
      dictionary_.erase(*texts_[code]);
      texts_[code] = nullptr;
      free_.push_back(code);
    }
  }

  std::string key_;
  std::vector<std::uint32_t> codes_;
  // Candidates are client text: hashed under the index's random key, so no client fills a bucket.
  std::unordered_map<std::string, std::uint32_t, kbase::KeyedStringHash> dictionary_;  // folded text → code
  std::vector<const std::string*> texts_{nullptr};  // code → its text (code 0 unused)
  std::vector<std::uint32_t> uses_{0};              // code → entries holding it
  std::vector<std::uint32_t> free_;
};

// A capacity of 0 becomes 1, so a filter always gets at least one column.
FilterColumns::FilterColumns(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

FilterColumns::~FilterColumns() = default;

void FilterColumns::append(std::string_view id, const std::optional<nlohmann::json>& metadata) {
  // Only existing columns are updated; a column for another key is built in full by resolve() when
  // first named.
  for (auto& [key, column] : columns_) column->push(id, metadata);
  ++size_;
}

void FilterColumns::assign(std::size_t pos, std::string_view id, const std::optional<nlohmann::json>& metadata) {
  assert(pos < size_);
  for (auto& [key, column] : columns_) column->set(pos, id, metadata);
}

void FilterColumns::swap_remove(std::size_t pos) {
  assert(pos < size_);
  for (auto& [key, column] : columns_) column->swap_remove(pos);
  --size_;
}

void FilterColumns::clear() {
  // Drops the columns themselves, not just their codes; each is rebuilt on its next use.
  columns_.clear();
  size_ = 0;
}

FilterColumns::Resolved FilterColumns::resolve(const FilterMap& filters, std::span<const std::string> ids,
                                               std::span<const std::optional<nlohmann::json>> metadata) const {
  assert(ids.size() >= size_ && metadata.size() >= size_);
  Resolved out;
  std::lock_guard lock(mutex_);
  // Every column used in this call is stamped with now, so the eviction below never drops one that
  // this result points at.
  const std::uint64_t now = ++clock_;
  out.ids_ = ids.first(size_);
  out.metadata_ = metadata.first(size_);
  for (const auto& [key, value] : filters) {
    // Once capacity terms exist, the remaining pairs go to the residual list and are checked by
    // residual_passes().
    if (out.terms_.size() >= capacity_) {
      out.residual_.push_back({key, value});
      continue;
    }
    auto it = columns_.find(key);
    if (it == columns_.end()) {
      auto column = std::make_shared<Column>(key, hash_key_);
      for (std::size_t pos = 0; pos < size_; ++pos) column->push(ids[pos], metadata[pos]);
      it = columns_.emplace(key, std::move(column)).first;
    }
    Column& column = *it->second;
    column.last_use = now;
    out.keep_.push_back(it->second);
    // Both an unknown value and a key that no entry has give kNoCandidate, because then no entry's
    // folded text is in the dictionary.
    const std::uint32_t code = column.find(folded(value));
    out.terms_.push_back({column.codes().data(), code});
    if (code == kNoCandidate) {
      out.none_pass_ = true;  // no entry has the value: the other pairs need no column
      break;
    }
  }
  // Over capacity: drop the least recently used columns this filter does not need.
  while (columns_.size() > capacity_) {
    auto oldest = columns_.end();
    // Example: capacity 2 with columns a at 5, b at 7 and c at now. Here a is evicted.
    for (auto it = columns_.begin(); it != columns_.end(); ++it) {
      if (it->second->last_use != now &&
          (oldest == columns_.end() || it->second->last_use < oldest->second->last_use)) {
        oldest = it;
      }
    }
    // Every remaining column was used by this call, so none can go.
    if (oldest == columns_.end()) break;
    columns_.erase(oldest);
  }
  return out;
}

}  // namespace kavo::retrieval
