/*
 * Implements the allocators' two bitmap kinds and their little-endian images. U64GroupedBitmap
 * gives word-indexed bit access and lowest-clear-bit searches. BtreeBitmap stacks such bitmaps
 * from root to leaf and keeps each summary bit equal to whether the word below is all ones on
 * every set and clear, so find_first_unset descends one word per level. Each from_bytes rebuilds
 * an object only after checking sizes, offsets and, for the tree, padding and summary bits.
 */
#include "page_store/bitmap.h"

#include <bit>
#include <limits>

#include "util/assert.h"
#include "util/le.h"

namespace pelm {

namespace {

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

// Rounded up in 64-bit arithmetic: 64 bits give 1 word, 65 give 2, and 0 give none.
std::size_t words_for(std::uint64_t bits) { return static_cast<std::size_t>((bits + 63) / 64); }

void push_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  util::store_le32(out.data() + at, v);
}

StorageError bad_image(std::string_view what) {
  return StorageError::corrupted(fmt::format("malformed bitmap image: {}", what));
}

}  // namespace

// ---- U64GroupedBitmap ----

U64GroupedBitmap U64GroupedBitmap::new_empty(std::uint32_t len) {
  return U64GroupedBitmap(len, std::vector<std::uint64_t>(words_for(len), 0));
}

U64GroupedBitmap U64GroupedBitmap::new_full(std::uint32_t len) {
  // All ones includes the padding past len, which BtreeBitmap relies on staying set.
  return U64GroupedBitmap(len, std::vector<std::uint64_t>(words_for(len), kAllOnes));
}

bool U64GroupedBitmap::get(std::uint32_t bit) const {
  PELM_ASSERT(bit < len_, "{} must be less than {}", bit, len_);
  return (words_[bit / 64] >> (bit % 64)) & 1;
}

void U64GroupedBitmap::set(std::uint32_t bit) {
  PELM_ASSERT(bit < len_, "{} must be less than {}", bit, len_);
  words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void U64GroupedBitmap::clear(std::uint32_t bit) {
  PELM_ASSERT(bit < len_, "{} must be less than {}", bit, len_);
  words_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}

std::optional<std::uint32_t> U64GroupedBitmap::first_unset_in_word(std::size_t word_index) const {
  const std::uint64_t w = words_[word_index];
  if (w == kAllOnes) return std::nullopt;
  // countr_one counts the low run of set bits, which is the index of the lowest clear one: 0b0111
  // gives 3.
  return static_cast<std::uint32_t>(std::countr_one(w));
}

std::optional<std::uint32_t> U64GroupedBitmap::first_unset_from(std::uint32_t start) const {
  if (start >= len_) return std::nullopt;
  std::size_t w = start / 64;
  // Bits below start are forced to one so they are skipped: start 70 reads word 1 with its low 6
  // bits set.
  std::uint64_t word = words_[w] | ((std::uint64_t{1} << (start % 64)) - 1);
  while (true) {
    if (word != kAllOnes) {
      const auto bit = static_cast<std::uint32_t>(w * 64 + std::countr_one(word));
      // A clear bit past len is padding, not a real bit, so the search ends with none.
      if (bit < len_) return bit;
      return std::nullopt;
    }
    if (++w == words_.size()) return std::nullopt;
    word = words_[w];
  }
}

std::vector<std::uint8_t> U64GroupedBitmap::to_vec() const {
  std::vector<std::uint8_t> out;
  out.reserve(serialized_len());
  write_to(out);
  return out;
}

void U64GroupedBitmap::write_to(std::vector<std::uint8_t>& out) const {
  push_le32(out, len_);
  const std::size_t at = out.size();
  out.resize(at + 8 * words_.size());
  for (std::size_t i = 0; i < words_.size(); ++i) util::store_le64(out.data() + at + 8 * i, words_[i]);
}

StorageResult<U64GroupedBitmap> U64GroupedBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) {
    return std::unexpected(bad_image(fmt::format("a bit group of {} bytes", bytes.size())));
  }
  const std::uint32_t len = util::load_le32(bytes.data());
  const std::size_t words = (bytes.size() - 4) / 8;
  // The word count must be exactly what len needs, so get() and word() stay in range for any bit
  // below len.
  if (words != words_for(len)) {
    return std::unexpected(bad_image(fmt::format("{} words for {} bits", words, len)));
  }
  std::vector<std::uint64_t> data(words);
  for (std::size_t i = 0; i < words; ++i) data[i] = util::load_le64(bytes.data() + 4 + 8 * i);
  return U64GroupedBitmap(len, std::move(data));
}

// ---- BtreeBitmap ----

BtreeBitmap::BtreeBitmap(std::uint32_t capacity) {
  // Built from the leaf up, then stored root first.
  std::vector<U64GroupedBitmap> levels;
  std::uint32_t bits = capacity;
  levels.push_back(U64GroupedBitmap::new_full(bits));
  // Each pass turns a bit count into its word count, one summary bit per word: capacity 5000 gives
  // levels of 5000, 79 and 2 bits, stored root first as 2, 79, 5000. A capacity of 64 bits or
  // fewer gives a single level.
  while (bits > 64) {
    bits = static_cast<std::uint32_t>(words_for(bits));
    levels.push_back(U64GroupedBitmap::new_full(bits));
  }
  levels_.assign(std::make_move_iterator(levels.rbegin()), std::make_move_iterator(levels.rend()));
}

void BtreeBitmap::set(std::uint32_t bit) {
  // After setting the leaf bit, climbs while the word just written is all ones, setting its
  // summary bit one level up; the first word that still has a clear bit stops the climb.
  std::size_t h = levels_.size() - 1;
  levels_[h].set(bit);
  while (h > 0) {
    const std::uint32_t word = bit / 64;
    const bool full = levels_[h].word(word) == kAllOnes;
    bit = word;
    --h;
    if (!full) {
      // A word with a clear bit: every summary bit above it is clear.
      for (std::size_t up = h + 1; up-- > 0;) {
        levels_[up].clear(bit);
        bit /= 64;
      }
      return;
    }
    levels_[h].set(bit);
  }
}

void BtreeBitmap::clear(std::uint32_t bit) {
  // A cleared leaf bit leaves its word not full, so every ancestor summary bit is cleared too,
  // from leaf to root.
  for (std::size_t h = levels_.size(); h-- > 0;) {
    levels_[h].clear(bit);
    bit /= 64;
  }
}

std::optional<std::uint32_t> BtreeBitmap::find_first_unset() const {
  if (levels_[0].word_count() == 0) return std::nullopt;
  auto first = levels_[0].first_unset_in_word(0);
  if (!first) return std::nullopt;
  // e is the word to read at the next level: with levels of 2, 79 and 5000 bits, root bit 1 leads
  // to word 1 of level 1, and a clear bit 5 there leads to leaf word 69.
  std::uint32_t e = *first;
  for (std::size_t h = 1; h < levels_.size(); ++h) {
    const auto next = levels_[h].first_unset_in_word(e);
    PELM_ASSERT(next.has_value(), "bitmap summary bit {} at level {} is clear over a full word", e, h - 1);
    e = e * 64 + *next;
  }
  return e;
}

bool BtreeBitmap::any_unset_from(std::uint32_t start) const { return leaf().first_unset_from(start).has_value(); }

std::size_t BtreeBitmap::serialized_len() const noexcept {
  std::size_t n = 4 + 4 * levels_.size();
  for (const auto& l : levels_) n += l.serialized_len();
  return n;
}

std::vector<std::uint8_t> BtreeBitmap::to_vec() const {
  std::vector<std::uint8_t> out;
  out.reserve(serialized_len());
  write_to(out);
  return out;
}

void BtreeBitmap::write_to(std::vector<std::uint8_t>& out) const {
  const std::size_t base = out.size();
  push_le32(out, static_cast<std::uint32_t>(levels_.size()));
  // End offsets count from base, this image's first byte, so the image can be appended after other
  // data.
  std::size_t end = 4 + 4 * levels_.size();
  for (const auto& l : levels_) {
    end += l.serialized_len();
    PELM_ASSERT(end <= std::numeric_limits<std::uint32_t>::max());
    push_le32(out, static_cast<std::uint32_t>(end));
  }
  for (const auto& l : levels_) l.write_to(out);
  PELM_ASSERT(out.size() - base == end);
}

StorageResult<BtreeBitmap> BtreeBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::unexpected(bad_image("no level count"));
  const std::uint32_t h = util::load_le32(bytes.data());
  // 2^32 bits need at most 6 levels.
  if (h == 0 || h > 6) return std::unexpected(bad_image(fmt::format("{} levels", h)));
  const std::size_t data_start = 4 + 4 * std::size_t{h};
  if (bytes.size() < data_start) return std::unexpected(bad_image("truncated level offsets"));

  std::vector<U64GroupedBitmap> levels;
  std::size_t start = data_start;
  for (std::uint32_t i = 0; i < h; ++i) {
    const std::size_t end = util::load_le32(bytes.data() + 4 + 4 * i);
    // Ends may not go backwards or past the buffer, so each level slice lies within bytes.
    if (end < start || end > bytes.size()) {
      return std::unexpected(bad_image(fmt::format("level {} ends at {}", i, end)));
    }
    auto level = U64GroupedBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!level) return std::unexpected(level.error());
    levels.push_back(std::move(*level));
    start = end;
  }
  if (start != bytes.size()) return std::unexpected(bad_image("bytes after the last level"));

  // Each level above the leaf has one bit per word below; the root at most one word.
  if (levels[0].len() > 64) return std::unexpected(bad_image("a root of more than 64 bits"));
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    // A level of 64 bits or fewer needs no summary above it, which matches the constructor's stop
    // rule.
    if (levels[i].len() != levels[i + 1].word_count() || levels[i + 1].len() <= 64) {
      return std::unexpected(bad_image(fmt::format("level {} does not summarise the next", i)));
    }
  }
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const auto& l = levels[i];
    const std::uint32_t used = l.len() % 64;
    // Shifting right by used leaves only the padding bits, which must all be set.
    if (used != 0 && (l.word(l.word_count() - 1) >> used) != (kAllOnes >> used)) {
      return std::unexpected(bad_image(fmt::format("clear padding at level {}", i)));
    }
    if (i + 1 < levels.size()) {
      const auto& below = levels[i + 1];
      for (std::uint32_t w = 0; w < l.len(); ++w) {
        // find_first_unset asserts on this rule, so an image that breaks it is refused here
        // instead.
        if (l.get(w) != (below.word(w) == kAllOnes)) {
          return std::unexpected(bad_image(fmt::format("summary bit {} at level {}", w, i)));
        }
      }
    }
  }
  return BtreeBitmap(std::move(levels));
}

}  // namespace pelm
