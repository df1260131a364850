/*
 * Reads, writes and edits leaf pages in the layout given in leaf_page.h. LeafAccessor derives
 * every key and value bound from the header count and the offset tables, gives none whenever a
 * bound leaves the block, and runs the lookup binary search. RawLeafBuilder fills a new block pair
 * by pair. LeafBuilder collects pair views, sizes one leaf or two exactly, and writes them through
 * RawLeafBuilder. LeafMutator edits a well-formed leaf in place by shifting its runs with memmove
 * and patching the absolute offsets.
 */
#include "tree_store/leaf_page.h"

#include <cstring>
#include <exception>
#include <limits>

#include "util/assert.h"
#include "util/le.h"

namespace pelm {

namespace {

using leaf_layout::entry_bytes;
using leaf_layout::kHeaderSize;
using leaf_layout::kNumPairsOffset;
using leaf_layout::kOffsetEntrySize;

// The pair count is a u16 at byte 2, so a leaf holds at most 65535 pairs.
constexpr std::size_t kMaxPairs = std::numeric_limits<std::uint16_t>::max();

}  // namespace

// ---------------------------------------------------------------------------------------------
// LeafAccessor

LeafAccessor::LeafAccessor(ByteView page, Width key_width, Width value_width)
    : page_(page), key_width_(key_width), value_width_(value_width) {
  PELM_ASSERT(page.size() >= kHeaderSize, "leaf block of {} bytes has no header", page.size());
  // The count is taken as stored and is not checked against the block here; the position accessors
  // and is_well_formed test the offsets it implies.
  num_pairs_ = util::load_le16(page.data() + kNumPairsOffset);
}

// The value offset table follows the n key offset entries; with fixed-width keys it starts right
// after the header.
std::size_t LeafAccessor::value_offsets_start() const { return kHeaderSize + entry_bytes(key_width_) * num_pairs_; }

std::size_t LeafAccessor::key_section_start() const {
  // Example: variable keys and values with n = 3 gives 4 + (4 + 4) * 3 = 28; with both widths
  // fixed this is 4.
  return kHeaderSize + (entry_bytes(key_width_) + entry_bytes(value_width_)) * num_pairs_;
}

std::optional<std::size_t> LeafAccessor::key_end(std::size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  // Fixed-width keys lie back to back from the key section, so key i ends after i + 1 widths; this
  // bound is not checked against the block here.
  if (key_width_) return key_section_start() + (i + 1) * *key_width_;
  // Variable-width keys store their absolute end in entry i of the key table; an entry read_u32
  // cannot read comes back as none.
  return read_u32(page_, kHeaderSize + kOffsetEntrySize * i);
}

std::optional<std::size_t> LeafAccessor::key_start(std::size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  if (i == 0) return key_section_start();
  return key_end(i - 1);
}

std::optional<std::size_t> LeafAccessor::value_end(std::size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  if (value_width_) {
    // Fixed-width values start where the last key ends, so even value 0 needs key n - 1 to be
    // readable. Example: key width 8, value width 4, n = 2: keys end at 20, value 0 ends at 24 and
    // value 1 at 28.
    const auto section = key_end(num_pairs_ - 1);
    if (!section) return std::nullopt;
    return *section + (i + 1) * *value_width_;
  }
  return read_u32(page_, value_offsets_start() + kOffsetEntrySize * i);
}

std::optional<std::size_t> LeafAccessor::value_start(std::size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  if (i == 0) return key_end(num_pairs_ - 1);
  return value_end(i - 1);
}

std::optional<ByteView> LeafAccessor::key(std::size_t i) const {
  const auto start = key_start(i);
  const auto end = key_end(i);
  if (!start || !end) return std::nullopt;
  // Both bounds come from page bytes; slice decides whether the range they form fits the block.
  return slice(page_, ByteRange{*start, *end});
}

ByteView LeafAccessor::key_unchecked(std::size_t i) const {
  const auto k = key(i);
  PELM_ASSERT(k.has_value(), "leaf key {} of {} is not readable", i, num_pairs_);
  return *k;
}

std::optional<LeafAccessor::Position> LeafAccessor::position(ByteView query, KeyCompare compare) const {
  // Plain byte order gets its own instantiation of search with the inline byte comparator, so the
  // hot loop avoids the general KeyCompare call.
  if (is_byte_order(compare)) return search(query, [](ByteView a, ByteView b) { return compare_bytes_inline(a, b); });
  return search(query, compare);
}

template <class Compare>
std::optional<LeafAccessor::Position> LeafAccessor::search(ByteView query, Compare compare) const {
  // The probe reads the key's bounds straight off the page, with key()'s checks: this loop is
  // every point lookup's innermost one.
  const std::size_t section = key_section_start();
  const auto probe = [&](std::size_t i) { return key_at(page_, key_width_, kHeaderSize, section, i); };
  std::size_t lo = 0;
  std::size_t hi = num_pairs_;
  // [lo, hi) is the only span that can hold the query: keys before lo compare less, and keys from
  // hi on compare greater.
  while (lo < hi) {
    const std::size_t mid = midpoint(lo, hi);
    const auto stored = probe(mid);
    // A single unreadable probe makes the whole search none, because a damaged page gives no order
    // that can be trusted.
    if (!stored) return std::nullopt;
    const auto c = compare(query, *stored);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      return Position{mid, true};
    }
  }
  // When the key is not found, lo is the insertion index. Example: keys b, d, f and query e end
  // with lo = 2, before f; a query past f gives 3, the append position.
  return Position{lo, false};
}

std::optional<LeafEntry> LeafAccessor::entry(std::size_t i) const {
  const auto ranges = entry_ranges(i);
  if (!ranges) return std::nullopt;
  // entry_ranges has already checked both ranges against the block, so these subspans stay inside
  // it.
  return LeafEntry{page_.subspan(ranges->first.start, ranges->first.size()),
                   page_.subspan(ranges->second.start, ranges->second.size())};
}

std::optional<ByteRange> LeafAccessor::value_range(std::size_t i) const {
  const auto vs = value_start(i);
  const auto ve = value_end(i);
  if (!vs || !ve) return std::nullopt;
  const ByteRange range{*vs, *ve};
  // value_start and value_end only give offsets; this checks that the range they form lies in the
  // block before returning it.
  if (!slice(page_, range)) return std::nullopt;
  return range;
}

std::size_t LeafAccessor::length_of_pairs(std::size_t start, std::size_t end) const {
  // Returning here keeps end - 1 from being formed, so end = 0 never underflows.
  if (end == 0) return 0;
  PELM_ASSERT(end <= num_pairs_, "pairs {}..{} of a leaf of {}", start, end, num_pairs_);
  const auto ve = value_end(end - 1);
  const auto vs = value_start(start);
  const auto ke = key_end(end - 1);
  const auto ks = key_start(start);
  PELM_ASSERT(ve && vs && ke && ks && *ve >= *vs && *ke >= *ks, "leaf offsets unreadable");
  // The keys of consecutive pairs form one contiguous run, and so do their values. Example: key
  // lengths 2, 3, 5 and 1-byte values, pairs [1, 3): 8 key bytes + 2 value bytes = 10.
  return (*ve - *vs) + (*ke - *ks);
}

std::size_t LeafAccessor::total_length() const {
  PELM_ASSERT(num_pairs_ > 0, "total_length of an empty leaf");
  const auto end = value_end(num_pairs_ - 1);
  PELM_ASSERT(end.has_value(), "leaf offsets unreadable");
  // Offsets are absolute, so the last value's end counts the header, the tables, the keys and the
  // values together.
  return *end;
}

bool LeafAccessor::is_well_formed() const {
  // An empty leaf counts as malformed, so every well-formed leaf has a last key and a last value
  // that anchor the other offsets.
  if (num_pairs_ == 0) return false;
  std::size_t prev = key_section_start();
  // Rejects a count whose tables alone overrun the block; for example, 65535 variable-width pairs
  // need 4 + 8 * 65535 bytes before the first key.
  if (prev > page_.size()) return false;
  if (key_width_) {
    prev += num_pairs_ * *key_width_;
    if (prev > page_.size()) return false;
  } else {
    for (std::size_t i = 0; i < num_pairs_; ++i) {
      const auto end = read_u32(page_, kHeaderSize + kOffsetEntrySize * i);
      // Each key end must lie at or after the previous end and inside the block; prev starts at
      // the key section, so key 0 cannot begin inside the tables.
      if (!end || *end < prev || *end > page_.size()) return false;
      prev = *end;
    }
  }
  // prev now holds the end of the last key, where the values begin, so the value checks continue
  // the same chain.
  if (value_width_) {
    prev += num_pairs_ * *value_width_;
    if (prev > page_.size()) return false;
  } else {
    const std::size_t offsets = value_offsets_start();
    for (std::size_t i = 0; i < num_pairs_; ++i) {
      const auto end = read_u32(page_, offsets + kOffsetEntrySize * i);
      if (!end || *end < prev || *end > page_.size()) return false;
      prev = *end;
    }
  }
  return true;
}

std::size_t LeafAccessor::required_bytes(std::size_t n, std::size_t key_bytes, std::size_t value_bytes, Width key_width,
                                         Width value_width) {
  // The size is the header, plus one 4-byte entry per variable-width item per pair, plus the
  // payload. Example: variable keys totalling 10 bytes, fixed 8-byte values, 3 pairs: 4 + 4 * 3 +
  // 10 + 24 = 50.
  return kHeaderSize + (entry_bytes(key_width) + entry_bytes(value_width)) * n + key_bytes + value_bytes;
}

// ---------------------------------------------------------------------------------------------
// RawLeafBuilder

RawLeafBuilder::RawLeafBuilder(MutableByteView page, std::size_t num_pairs, std::size_t provisioned_key_bytes,
                               Width key_width, Width value_width)
    : page_(page),
      key_width_(key_width),
      value_width_(value_width),
      num_pairs_(num_pairs),
      provisioned_key_bytes_(provisioned_key_bytes) {
  // The count must fit the u16 header field written below.
  PELM_ASSERT(num_pairs <= kMaxPairs, "a leaf of {} pairs", num_pairs);
  PELM_ASSERT(page.size() >= kHeaderSize);
  page_[0] = LEAF;
  page_[1] = 0;  // reserved; written so that equal contents give equal bytes
  util::store_le16(page_.data() + kNumPairsOffset, static_cast<std::uint16_t>(num_pairs));
  key_section_start_ = kHeaderSize + (entry_bytes(key_width) + entry_bytes(value_width)) * num_pairs;
  next_key_start_ = key_section_start_;
  // Values start after the provisioned key bytes, so keys and values go down in one pass, and the
  // provision must equal the final key total. Example: variable keys and values, 2 pairs,
  // provision 5: the section starts at 20, key "ab" stores end 22 at byte 4, and its value starts
  // at 25.
  next_value_start_ = key_section_start_ + provisioned_key_bytes;
}

RawLeafBuilder::~RawLeafBuilder() {
  // While an exception unwinds, a partly built leaf is expected, so the count and provision checks
  // are skipped.
  if (std::uncaught_exceptions() != 0) return;
  PELM_ASSERT(pairs_written_ == num_pairs_, "leaf built with {} of {} pairs", pairs_written_, num_pairs_);
  PELM_ASSERT(next_key_start_ == key_section_start_ + provisioned_key_bytes_, "leaf key bytes short of provision");
}

void RawLeafBuilder::append(ByteView key, ByteView value) {
  const std::size_t p = pairs_written_;
  PELM_ASSERT(p < num_pairs_, "leaf pair {} beyond {}", p, num_pairs_);
  if (key_width_) PELM_ASSERT(key.size() == *key_width_, "key of {} bytes, width {}", key.size(), *key_width_);
  if (value_width_) {
    PELM_ASSERT(value.size() == *value_width_, "value of {} bytes, width {}", value.size(), *value_width_);
  }

  const std::size_t key_end = next_key_start_ + key.size();
  PELM_ASSERT(key_end <= page_.size(), "leaf key past its block");
  if (!key_width_) {
    PELM_ASSERT(key_end <= std::numeric_limits<std::uint32_t>::max());
    // The key table holds each key's absolute end offset; entry p sits at byte 4 + 4p.
    util::store_le32(page_.data() + kHeaderSize + kOffsetEntrySize * p, static_cast<std::uint32_t>(key_end));
  }
  if (!key.empty()) std::memcpy(page_.data() + next_key_start_, key.data(), key.size());
  const std::size_t written_key_len = key_end - key_section_start_;
  // Keys beyond the provision would run into the values already placed after it.
  PELM_ASSERT(written_key_len <= provisioned_key_bytes_,
              "assertion failed: written_key_len <= self.provisioned_key_bytes");
  next_key_start_ = key_end;

  const std::size_t value_end = next_value_start_ + value.size();
  PELM_ASSERT(value_end <= page_.size(), "leaf value past its block");
  if (!value_width_) {
    PELM_ASSERT(value_end <= std::numeric_limits<std::uint32_t>::max());
    // The value table follows all num_pairs key entries, which are reserved even before they are
    // written.
    const std::size_t at = kHeaderSize + entry_bytes(key_width_) * num_pairs_ + kOffsetEntrySize * p;
    util::store_le32(page_.data() + at, static_cast<std::uint32_t>(value_end));
  }
  if (!value.empty()) std::memcpy(page_.data() + next_value_start_, value.data(), value.size());
  next_value_start_ = value_end;

  pairs_written_ = p + 1;
}

// ---------------------------------------------------------------------------------------------
// LeafMutator

LeafMutator::LeafMutator(MutableByteView page, Width key_width, Width value_width)
    : page_(page), key_width_(key_width), value_width_(value_width) {
  // Only the kind byte is checked here; being well formed is the caller's precondition.
  PELM_ASSERT(page.size() >= kHeaderSize && page[0] == LEAF, "in-place edit of a page that is not a leaf");
}

bool LeafMutator::sufficient_insert_inplace_space(ByteView page, std::uint32_t page_size, std::size_t position,
                                                  bool overwrite, Width key_width, Width value_width,
                                                  std::size_t new_key_len, std::size_t new_value_len) {
  const LeafAccessor accessor(page, key_width, value_width);
  PELM_ASSERT(accessor.num_pairs() > 0, "room test on an empty leaf");
  // page.size() may exceed page_size for a leaf that spans several pages; the free room is the
  // whole block minus the bytes in use.
  const auto free_bytes = static_cast<std::int64_t>(page.size()) - static_cast<std::int64_t>(accessor.total_length());
  if (overwrite) {
    const auto growth = static_cast<std::int64_t>(new_key_len + new_value_len) -
                        static_cast<std::int64_t>(accessor.length_of_pairs(position, position + 1));
    return growth <= free_bytes;
  }
  // A leaf larger than one base page takes pairs only at its end; any earlier position is refused
  // however much room is free.
  if (page.size() > page_size && position < accessor.num_pairs()) return false;
  const std::size_t needed = new_key_len + new_value_len + entry_bytes(key_width) + entry_bytes(value_width);
  // A new pair needs its key, its value and any offset entries. Example: a 4096-byte block with
  // 4000 in use, variable key of 10 and value of 50: 68 <= 96, so it fits.
  return static_cast<std::int64_t>(needed) <= free_bytes;
}

void LeafMutator::add_to_u32(std::size_t offset, std::int64_t delta) {
  PELM_ASSERT(offset + 4 <= page_.size());
  const std::int64_t updated = static_cast<std::int64_t>(util::load_le32(page_.data() + offset)) + delta;
  // The signed delta lets this helper both grow and shrink an offset, and the result must stay
  // within u32.
  PELM_ASSERT(updated >= 0 && updated <= std::numeric_limits<std::uint32_t>::max(), "leaf offset out of range");
  util::store_le32(page_.data() + offset, static_cast<std::uint32_t>(updated));
}

void LeafMutator::shift_entries(std::size_t table, std::size_t begin, std::size_t end, std::size_t delta) {
  if (begin >= end) return;
  PELM_ASSERT(table + kOffsetEntrySize * end <= page_.size());
  std::uint8_t* entry = page_.data() + table + kOffsetEntrySize * begin;
  for (std::size_t j = begin; j < end; ++j, entry += kOffsetEntrySize) {
    // The delta here is unsigned, so this helper only grows offsets, which is all insert needs.
    const std::size_t updated = std::size_t{util::load_le32(entry)} + delta;
    PELM_ASSERT(updated <= std::numeric_limits<std::uint32_t>::max(), "leaf offset out of range");
    util::store_le32(entry, static_cast<std::uint32_t>(updated));
  }
}

void LeafMutator::update_key_end(std::size_t i, std::int64_t delta) {
  if (key_width_) return;
  add_to_u32(kHeaderSize + kOffsetEntrySize * i, delta);
}

void LeafMutator::update_value_end(std::size_t i, std::int64_t delta) {
  if (value_width_) return;
  // The table's position comes from the header's current count, so this must run before that count
  // changes, as remove arranges.
  const std::size_t n = accessor().num_pairs();
  add_to_u32(kHeaderSize + entry_bytes(key_width_) * n + kOffsetEntrySize * i, delta);
}

namespace {

// Moves bytes [start, end) by `shift` (either direction); the runs may overlap their targets.
void move_run(MutableByteView page, std::size_t start, std::size_t end, std::int64_t shift) {
  if (end <= start || shift == 0) return;
  const auto target = static_cast<std::int64_t>(start) + shift;
  PELM_ASSERT(target >= 0 && static_cast<std::size_t>(target) + (end - start) <= page.size(),
              "leaf edit past its block");
  // memmove is used because the source and target of a shift usually overlap.
  std::memmove(page.data() + target, page.data() + start, end - start);
}

}  // namespace

void LeafMutator::insert(std::size_t i, bool overwrite, ByteView key, ByteView value) {
  const LeafAccessor acc = accessor();
  const std::size_t n = acc.num_pairs();
  const std::size_t used = acc.total_length();
  if (key_width_) PELM_ASSERT(key.size() == *key_width_);
  if (value_width_) PELM_ASSERT(value.size() == *value_width_);

  if (overwrite) {
    PELM_ASSERT(i < n, "overwrite of pair {} of {}", i, n);
    const auto old = acc.value_range(i);
    PELM_ASSERT(old.has_value());
    // Only the value changes size, and delta may be negative.
    const std::int64_t delta = static_cast<std::int64_t>(value.size()) - static_cast<std::int64_t>(old->size());
    PELM_ASSERT(static_cast<std::int64_t>(used) + delta <= static_cast<std::int64_t>(page_.size()),
                "in-place overwrite without room");
    // The bytes after the old value move first, so a growing value does not overwrite them.
    // Example: a 3-byte value replaced by 5 bytes moves old.end..used right by 2.
    move_run(page_, old->end, used, delta);
    if (!value.empty()) std::memcpy(page_.data() + old->start, value.data(), value.size());
    // Value ends from i onward move by delta; values in front of i lie before the change and keep
    // their ends.
    for (std::size_t j = i; j < n; ++j) update_value_end(j, delta);
    return;
  }

  PELM_ASSERT(i <= n, "insert at {} into a leaf of {}", i, n);
  PELM_ASSERT(n + 1 <= kMaxPairs, "a leaf of {} pairs", n + 1);
  const std::size_t ko = entry_bytes(key_width_);
  const std::size_t vo = entry_bytes(value_width_);
  const std::size_t kl = key.size();
  const std::size_t vl = value.size();
  // Room for the key, the value and any new offset entries must already exist;
  // sufficient_insert_inplace_space is the test to run first.
  PELM_ASSERT(used + kl + vl + ko + vo <= page_.size(), "in-place insert without room");

  const std::size_t key_offsets = kHeaderSize;
  const std::size_t value_offsets = kHeaderSize + ko * n;
  // Appending at i = n inserts after the last key, which needs n >= 1, as a well-formed page
  // guarantees.
  const std::size_t key_at = i < n ? *acc.key_start(i) : *acc.key_end(n - 1);
  const std::size_t value_at = i < n ? *acc.value_start(i) : used;

  // Offsets are absolute, so every entry shifts with the runs in front of its item.
  if (!key_width_) {
    // Key entries before i shift by the tables' growth, and entries from i on also by the new key.
    // Example: variable keys and values, insert at 1 with a 3-byte key and a 2-byte value: entry 0
    // gains 8, entry 1 gains 11.
    shift_entries(key_offsets, 0, i, ko + vo);
    shift_entries(key_offsets, i, n, ko + vo + kl);
  }
  if (!value_width_) {
    // All keys precede the values, so value entries also gain the new key's length; in the same
    // example value entry 0 gains 11 and value entry 1 gains 13.
    shift_entries(value_offsets, 0, i, ko + vo + kl);
    shift_entries(value_offsets, i, n, ko + vo + kl + vl);
  }

  // Every run moves towards the end; the back ones first, so nothing is overwritten unmoved.
  move_run(page_, value_at, used, static_cast<std::int64_t>(ko + vo + kl + vl));
  // This run covers the keys from i and the values before i, which move past the new entries and
  // the new key.
  move_run(page_, key_at, value_at, static_cast<std::int64_t>(ko + vo + kl));
  // This run covers the value table from entry i and the keys before i, which move past the two
  // new entries.
  move_run(page_, value_offsets + vo * i, key_at, static_cast<std::int64_t>(ko + vo));
  // This run covers the key table from entry i and the value table before i, which move past one
  // new key entry and leave slot i free.
  move_run(page_, key_offsets + ko * i, value_offsets + vo * i, static_cast<std::int64_t>(ko));

  const std::size_t new_key_at = key_at + ko + vo;
  const std::size_t new_value_at = value_at + ko + vo + kl;
  if (kl != 0) std::memcpy(page_.data() + new_key_at, key.data(), kl);
  if (vl != 0) std::memcpy(page_.data() + new_value_at, value.data(), vl);
  if (!key_width_) {
    util::store_le32(page_.data() + key_offsets + ko * i, static_cast<std::uint32_t>(new_key_at + kl));
  }
  if (!value_width_) {
    // The value table now starts after n + 1 key entries, so entry i is placed using the grown
    // count.
    util::store_le32(page_.data() + kHeaderSize + ko * (n + 1) + vo * i, static_cast<std::uint32_t>(new_value_at + vl));
  }
  util::store_le16(page_.data() + kNumPairsOffset, static_cast<std::uint16_t>(n + 1));
}

void LeafMutator::remove(std::size_t i) {
  const LeafAccessor acc = accessor();
  const std::size_t n = acc.num_pairs();
  PELM_ASSERT(i < n, "assertion failed: i < num_pairs");
  // A leaf keeps at least one pair, so removing its only pair is refused.
  PELM_ASSERT(n > 1, "assertion failed: num_pairs > 1");
  const std::size_t used = acc.total_length();
  const std::size_t ko = entry_bytes(key_width_);
  const std::size_t vo = entry_bytes(value_width_);
  const auto ranges = acc.entry_ranges(i);
  PELM_ASSERT(ranges.has_value());
  const ByteRange kr = ranges->first;
  const ByteRange vr = ranges->second;
  const std::size_t kl = kr.size();
  const std::size_t vl = vr.size();
  const std::size_t key_offsets = kHeaderSize;
  const std::size_t value_offsets = kHeaderSize + ko * n;

  // Offsets are patched before any run moves, while each entry still sits at its old index and the
  // header still says n.
  for (std::size_t j = 0; j < n; ++j) {
    if (j == i) continue;
    const bool before = j < i;
    // Key ends drop by the removed entries, and those after i also drop by the removed key.
    update_key_end(j, -static_cast<std::int64_t>(ko + vo + (before ? 0 : kl)));
    // Value ends drop by the entries and the removed key, since every key precedes every value,
    // and those after i also drop by the removed value.
    update_value_end(j, -static_cast<std::int64_t>(ko + vo + kl + (before ? 0 : vl)));
  }

  // Every run moves towards the front; the front ones first.
  move_run(page_, key_offsets + ko * (i + 1), value_offsets + vo * i, -static_cast<std::int64_t>(ko));
  // After the key table tail has moved left by one entry, this run takes the value entries after i
  // and the keys before i, left by both removed entries.
  move_run(page_, value_offsets + vo * (i + 1), kr.start, -static_cast<std::int64_t>(ko + vo));
  // This run takes the keys after i and the values before i, left by the entries plus the removed
  // key.
  move_run(page_, kr.end, vr.start, -static_cast<std::int64_t>(ko + vo + kl));
  // The values after i close the last gap; bytes past the new total_length are left as they were.
  move_run(page_, vr.end, used, -static_cast<std::int64_t>(ko + vo + kl + vl));
  // The count is written last, so update_value_end above located the value table with the old
  // count.
  util::store_le16(page_.data() + kNumPairsOffset, static_cast<std::uint16_t>(n - 1));
}

}  // namespace pelm

namespace pelm {

// ---------------------------------------------------------------------------------------------
// LeafBuilder

LeafBuilder::LeafBuilder(PageStore& mem, AllocatedPagesTracker& allocated, std::size_t capacity, Width key_width,
                         Width value_width)
    : mem_(mem), allocated_(allocated), key_width_(key_width), value_width_(value_width) {
  pairs_.reserve(capacity);
}

void LeafBuilder::push(ByteView key, ByteView value) {
  // Only the views are stored, so their bytes must stay alive until the build.
  pairs_.push_back(LeafEntry{key, value});
  total_key_bytes_ += key.size();
  total_value_bytes_ += value.size();
}

void LeafBuilder::push_all_except(const LeafAccessor& accessor, std::optional<std::size_t> except) {
  for (std::size_t i = 0; i < accessor.num_pairs(); ++i) {
    if (except && *except == i) continue;
    const auto entry = accessor.entry(i);
    PELM_ASSERT(entry.has_value(), "leaf pair {} is not readable", i);
    push(entry->key, entry->value);
  }
}

std::size_t LeafBuilder::required_bytes() const {
  return LeafAccessor::required_bytes(pairs_.size(), total_key_bytes_, total_value_bytes_, key_width_, value_width_);
}

// A single pair cannot be divided, so a one-pair leaf that needs 5000 bytes gives false and is
// built as one oversized block.
bool LeafBuilder::should_split() const { return required_bytes() > mem_.page_size() && pairs_.size() >= 2; }

StorageResult<PageMut> LeafBuilder::write(std::size_t begin, std::size_t end, PageTrackerPolicy& tracker) {
  std::size_t key_bytes = 0;
  std::size_t value_bytes = 0;
  for (std::size_t i = begin; i < end; ++i) {
    key_bytes += pairs_[i].key.size();
    value_bytes += pairs_[i].value.size();
  }
  // Each leaf is sized exactly for its own range, so a block can be larger than a page.
  const std::size_t size = LeafAccessor::required_bytes(end - begin, key_bytes, value_bytes, key_width_, value_width_);
  auto page = mem_.allocate(size, tracker);
  if (!page) return std::unexpected(std::move(page.error()));
  {
    // The builder has its own scope so that its destructor checks run before the page is returned.
    RawLeafBuilder raw(page->memory_mut(), end - begin, key_bytes, key_width_, value_width_);
    for (std::size_t i = begin; i < end; ++i) raw.append(pairs_[i].key, pairs_[i].value);
  }
  return page;
}

StorageResult<PageMut> LeafBuilder::build() {
  PELM_ASSERT(!pairs_.empty(), "a leaf without pairs");
  // The tracker guard is held across the allocation in write.
  auto tracker = allocated_.lock();
  return write(0, pairs_.size(), *tracker);
}

StorageResult<LeafBuilder::Split> LeafBuilder::build_split() {
  const std::size_t n = pairs_.size();
  PELM_ASSERT(n >= 2, "a split of {} pairs", n);
  // This is the integer half of the payload, with offset entries not counted; for example, 121
  // bytes gives 60.
  const std::size_t half = (total_key_bytes_ + total_value_bytes_) / 2;
  std::size_t division = n - 1;
  std::size_t running = 0;
  // Stopping at n - 2 keeps division <= n - 1, so the right page is never empty, and division >= 1
  // keeps the left page non-empty. Example: sizes 10, 10, 100 (half 60) never reach 60 in the
  // loop, so division stays 2; sizes 100, 10, 10 reach it at once, giving division 1.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    running += pairs_[i].key.size() + pairs_[i].value.size();
    if (running >= half) {
      division = i + 1;
      break;
    }
  }
  auto tracker = allocated_.lock();
  auto left = write(0, division, *tracker);
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = write(division, n, *tracker);
  if (!right) return std::unexpected(std::move(right.error()));
  // The split key is copied into owned bytes, so the Split does not depend on the sources behind
  // the pair views.
  const ByteView key = pairs_[division - 1].key;
  return Split{std::move(*left), std::vector<std::uint8_t>(key.begin(), key.end()), std::move(*right)};
}

}  // namespace pelm
