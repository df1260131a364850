// Leaf pages: the sorted (key, value) pairs of one stretch of a tree.
//
// Layout (little-endian, offsets absolute from the page start, n = num_pairs):
//   0        u8        kind = LEAF
//   1        u8        reserved (written as zero)
//   2        u16       num_pairs
//   4        4n x u32  key end offsets    (only for variable-width keys)
//   next     4n x u32  value end offsets  (only for variable-width values)
//   next               the keys, back to back, then the values, back to back
// Fixed-width items have no offset entries; item i is computed from the width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "page_store/page_store.h"
#include "tree_store/page_layout.h"
#include "util/le.h"

namespace pelm {

namespace leaf_layout {
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kNumPairsOffset = 2;
inline constexpr std::size_t kOffsetEntrySize = 4;
// Bytes of one offset entry of an item of this width: none for fixed-width items.
constexpr std::size_t entry_bytes(Width width) { return width ? 0 : kOffsetEntrySize; }
}  // namespace leaf_layout

struct LeafEntry {
  ByteView key;
  ByteView value;
};

// Allocation-free read view of one leaf. It trusts nothing on the page: every offset it reads is
// checked against the block, and a position that cannot be read comes back as none. Operations
// documented as requiring a well-formed page assert instead; callers check `is_well_formed` first.
class LeafAccessor {
 public:
  struct Position {
    std::size_t index;
    bool found;
    friend bool operator==(const Position&, const Position&) = default;
  };

  // The block must hold at least the 4-byte header.
  LeafAccessor(ByteView page, Width key_width, Width value_width);

  std::size_t num_pairs() const { return num_pairs_; }
  ByteView page() const { return page_; }

  std::size_t key_section_start() const;
  std::optional<std::size_t> key_start(std::size_t i) const;
  std::optional<std::size_t> key_end(std::size_t i) const;
  std::optional<std::size_t> value_start(std::size_t i) const;
  std::optional<std::size_t> value_end(std::size_t i) const;

  // Binary search: the index of an equal key (found), or where the key would be inserted.
  // None when a probed key cannot be read (a damaged page).
  std::optional<Position> position(ByteView key, KeyCompare compare) const;

  std::optional<LeafEntry> entry(std::size_t i) const;
  std::optional<std::pair<ByteRange, ByteRange>> entry_ranges(std::size_t i) const;
  std::optional<ByteRange> value_range(std::size_t i) const;
  std::optional<ByteView> key(std::size_t i) const;
  ByteView key_unchecked(std::size_t i) const;  // asserts that pair i exists and is readable

  // Key and value bytes of pairs [start, end), offset entries not counted; 0 when end = 0.
  // Requires a well-formed page and end <= num_pairs.
  std::size_t length_of_pairs(std::size_t start, std::size_t end) const;
  // The end of the last value: the bytes in use. Requires a well-formed page.
  std::size_t total_length() const;

  // At least one pair, and every offset inside the block and in order. After this holds every
  // position of the page is readable.
  bool is_well_formed() const;

  // Bytes a leaf of n pairs with these key and value byte totals needs.
  static std::size_t required_bytes(std::size_t n, std::size_t key_bytes, std::size_t value_bytes, Width key_width,
                                    Width value_width);

 private:
  std::size_t value_offsets_start() const;
  template <class Compare>
  std::optional<Position> search(ByteView query, Compare compare) const;

  ByteView page_;
  Width key_width_;
  Width value_width_;
  std::size_t num_pairs_;
};

// The same offsets as key_start, key_end, value_start and value_end, computed in one pass with a
// single validity flag: every scan step asks for them, and four optionals per step cost more
// than the reads. Inline, so that a cursor's step gets the offsets in registers.
inline std::optional<std::pair<ByteRange, ByteRange>> LeafAccessor::entry_ranges(std::size_t i) const {
  using namespace leaf_layout;
  const std::size_t n = num_pairs_;
  if (i >= n) return std::nullopt;
  const std::size_t size = page_.size();
  const std::uint8_t* bytes = page_.data();
  bool readable = true;
  const auto u32_at = [&](std::size_t offset) -> std::size_t {
    if (offset > size || size - offset < 4) {
      readable = false;
      return 0;
    }
    return util::load_le32(bytes + offset);
  };
  const std::size_t value_offsets = kHeaderSize + entry_bytes(key_width_) * n;
  const std::size_t keys = value_offsets + entry_bytes(value_width_) * n;

  std::size_t ks = 0;
  std::size_t ke = 0;
  if (key_width_) {
    ks = keys + i * *key_width_;
    ke = ks + *key_width_;
  } else {
    ke = u32_at(kHeaderSize + kOffsetEntrySize * i);
    ks = i == 0 ? keys : u32_at(kHeaderSize + kOffsetEntrySize * (i - 1));
  }
  // Where the values begin: the end of the last key.
  const auto values_start = [&]() -> std::size_t {
    if (key_width_) return keys + n * *key_width_;
    return u32_at(kHeaderSize + kOffsetEntrySize * (n - 1));
  };
  std::size_t vs = 0;
  std::size_t ve = 0;
  if (value_width_) {
    vs = values_start() + i * *value_width_;
    ve = vs + *value_width_;
  } else {
    ve = u32_at(value_offsets + kOffsetEntrySize * i);
    vs = i == 0 ? values_start() : u32_at(value_offsets + kOffsetEntrySize * (i - 1));
  }
  if (!readable || ks > ke || ke > size || vs > ve || ve > size) return std::nullopt;
  return std::pair{ByteRange{ks, ke}, ByteRange{vs, ve}};
}

// Writes one leaf page, pairs strictly in order. Its destructor checks that exactly the announced
// pairs and key bytes were written.
class RawLeafBuilder {
 public:
  RawLeafBuilder(MutableByteView page, std::size_t num_pairs, std::size_t provisioned_key_bytes, Width key_width,
                 Width value_width);
  RawLeafBuilder(const RawLeafBuilder&) = delete;
  RawLeafBuilder& operator=(const RawLeafBuilder&) = delete;
  ~RawLeafBuilder();

  void append(ByteView key, ByteView value);

 private:
  MutableByteView page_;
  Width key_width_;
  Width value_width_;
  std::size_t num_pairs_;
  std::size_t provisioned_key_bytes_;
  std::size_t pairs_written_ = 0;
  std::size_t key_section_start_;
  std::size_t next_key_start_;
  std::size_t next_value_start_;
};

// Collects pairs (as views into their source pages or the caller's buffers, which must outlive
// the builder) and writes one new leaf, or two when splitting. The allocated-pages tracker is
// locked around the allocations.
class LeafBuilder {
 public:
  struct Split {
    PageMut left;
    std::vector<std::uint8_t> key;  // the split key: the left page's last key
    PageMut right;
  };

  LeafBuilder(PageStore& mem, AllocatedPagesTracker& allocated, std::size_t capacity, Width key_width,
              Width value_width);

  void push(ByteView key, ByteView value);
  // Every pair of the leaf in order, skipping `except`. The leaf must be well formed.
  void push_all_except(const LeafAccessor& accessor, std::optional<std::size_t> except);

  std::size_t num_pairs() const { return pairs_.size(); }
  // The bytes one leaf of all collected pairs needs.
  std::size_t required_bytes() const;
  // True when one leaf would exceed a page and there are at least 2 pairs to divide.
  bool should_split() const;

  StorageResult<PageMut> build();
  // Left takes pairs 0..d-1, right d..n-1: d is where the running pair bytes first reach half of
  // the total, and the last pair always goes right.
  StorageResult<Split> build_split();

 private:
  StorageResult<PageMut> write(std::size_t begin, std::size_t end, PageTrackerPolicy& tracker);

  PageStore& mem_;
  AllocatedPagesTracker& allocated_;
  Width key_width_;
  Width value_width_;
  std::vector<LeafEntry> pairs_;
  std::size_t total_key_bytes_ = 0;
  std::size_t total_value_bytes_ = 0;
};

// Inserts, overwrites or removes one pair inside a writable leaf, leaving bytes 0 and
// 2..total_length exactly as a fresh build of the resulting pairs would write them.
// The page must be well formed; the caller holds it exclusively.
class LeafMutator {
 public:
  LeafMutator(MutableByteView page, Width key_width, Width value_width);

  // The room test. `page_size` is the store's base page size: a leaf spanning more than one page
  // takes new pairs only at its end. An overwrite fits when its growth fits (shrinking always does).
  static bool sufficient_insert_inplace_space(ByteView page, std::uint32_t page_size, std::size_t position,
                                              bool overwrite, Width key_width, Width value_width,
                                              std::size_t new_key_len, std::size_t new_value_len);

  // overwrite = false: insert the pair at index i (0..n). overwrite = true: replace the value of
  // pair i, whose stored key equals `key`; the stored key bytes are not rewritten.
  void insert(std::size_t i, bool overwrite, ByteView key, ByteView value);
  // Removes pair i; the leaf must keep at least one pair.
  void remove(std::size_t i);

  void update_key_end(std::size_t i, std::int64_t delta);
  void update_value_end(std::size_t i, std::int64_t delta);

 private:
  LeafAccessor accessor() const { return LeafAccessor(page_, key_width_, value_width_); }
  void add_to_u32(std::size_t offset, std::int64_t delta);
  // Adds delta to the u32 offset entries [begin, end) of the table starting at byte `table`.
  void shift_entries(std::size_t table, std::size_t begin, std::size_t end, std::size_t delta);

  MutableByteView page_;
  Width key_width_;
  Width value_width_;
};

}  // namespace pelm
