// Bitmaps of the region allocators. A clear bit means available, a set bit taken or full.
//
// U64GroupedBitmap: len bits in ceil(len / 64) u64 words; bit i is bit i % 64 of word i / 64.
//   Image: u32 len, then the words.
// BtreeBitmap: summary levels over a leaf level of `capacity` bits. Level 0 (the root) has at
//   most 64 bits; each upper bit is set exactly when the word below it is all ones. A new one has
//   every bit set, the padding beyond each level's length included, and padding stays set, so
//   the lowest clear leaf bit is found with one word read per level.
//   Image: u32 level count h, h u32 end offsets (root first), then the level images.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pelm/error.h"

namespace pelm {

class U64GroupedBitmap {
 public:
  static U64GroupedBitmap new_empty(std::uint32_t len);
  static U64GroupedBitmap new_full(std::uint32_t len);

  std::uint32_t len() const noexcept { return len_; }
  bool get(std::uint32_t bit) const;
  void set(std::uint32_t bit);
  void clear(std::uint32_t bit);

  std::size_t word_count() const noexcept { return words_.size(); }
  std::uint64_t word(std::size_t index) const { return words_[index]; }
  // The index of the lowest clear bit of a word, or none when it is all ones.
  std::optional<std::uint32_t> first_unset_in_word(std::size_t word_index) const;
  // The lowest clear bit with index >= start, or none.
  std::optional<std::uint32_t> first_unset_from(std::uint32_t start) const;

  std::size_t serialized_len() const noexcept { return 4 + 8 * words_.size(); }
  std::vector<std::uint8_t> to_vec() const;
  void write_to(std::vector<std::uint8_t>& out) const;
  // Refuses an image whose length is not 4 plus a multiple of 8 or whose word count does not
  // match its bit length.
  static StorageResult<U64GroupedBitmap> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const U64GroupedBitmap&, const U64GroupedBitmap&) = default;

 private:
  U64GroupedBitmap(std::uint32_t len, std::vector<std::uint64_t> words) : len_(len), words_(std::move(words)) {}
  std::uint32_t len_;
  std::vector<std::uint64_t> words_;
};

class BtreeBitmap {
 public:
  // All bits set.
  explicit BtreeBitmap(std::uint32_t capacity);

  std::uint32_t len() const noexcept { return leaf().len(); }
  bool get(std::uint32_t bit) const { return leaf().get(bit); }
  void set(std::uint32_t bit);
  void clear(std::uint32_t bit);
  // The lowest clear leaf bit, or none.
  std::optional<std::uint32_t> find_first_unset() const;
  // Whether any leaf bit with index >= start is clear (a linear scan of the leaf words).
  bool any_unset_from(std::uint32_t start) const;

  std::size_t level_count() const noexcept { return levels_.size(); }
  const U64GroupedBitmap& level(std::size_t index) const { return levels_[index]; }
  const U64GroupedBitmap& leaf() const noexcept { return levels_.back(); }

  std::size_t serialized_len() const noexcept;
  std::vector<std::uint8_t> to_vec() const;
  void write_to(std::vector<std::uint8_t>& out) const;
  // Refuses malformed offsets, level lengths that do not form a summary chain, clear padding
  // bits and summary bits that disagree with the level below.
  static StorageResult<BtreeBitmap> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const BtreeBitmap&, const BtreeBitmap&) = default;

 private:
  explicit BtreeBitmap(std::vector<U64GroupedBitmap> levels) : levels_(std::move(levels)) {}
  std::vector<U64GroupedBitmap> levels_;  // root first, leaf last
};

}  // namespace pelm
