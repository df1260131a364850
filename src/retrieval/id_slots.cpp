/*
 * Implements the slot table. A nonzero slot packs the occupied bit, a 31-bit tag from the hash's
 * high bits and a 32-bit position, and the id text is compared through the caller's list only when
 * tags match. Capacity is a power of two kept at most three quarters full. Growth and reserve
 * rehash by recomputing each id's hash from that list, so the list must hold the id of every
 * mapped position. Erase uses backward shifting, so no deleted markers are left.
 */
#include "retrieval/id_slots.h"

#include <algorithm>
#include <bit>

#include "retrieval/invariant.h"

namespace kavo::retrieval {

namespace {

constexpr std::uint64_t kOccupied = std::uint64_t{1} << 63;
constexpr std::size_t kMinCapacity = 16;

// At most three quarters full, so that probes stay short.
std::size_t capacity_for(std::size_t entries) {
  // Example: 12 entries need 12+4+1=17, giving 32 slots. 11 entries need 15, raised to the minimum
  // 16.
  return std::bit_ceil(std::max(kMinCapacity, entries + entries / 3 + 1));
}

}  // namespace

std::uint64_t IdSlots::hash(std::string_view id) const { return kbase::sip_hash_1_3(key_, id); }

std::uint64_t IdSlots::slot_of(std::uint64_t h, std::size_t pos) {
  // The tag takes the hash's high bits; the home slot takes its low ones.
  return kOccupied | ((h >> 33) << 32) | static_cast<std::uint64_t>(pos);
}

std::optional<std::size_t> IdSlots::locate(std::string_view id, std::uint64_t h,
                                           std::span<const std::string> ids) const {
  if (slots_.empty()) return std::nullopt;
  // The probe ends because the load limit always leaves an empty slot. The empty check matters
  // because home() masks with size-1.
  for (std::size_t i = home(h);; i = next(i)) {
    const std::uint64_t s = slots_[i];
    if (s == 0) return std::nullopt;
    if (same_tag(s, h) && ids[position(s)] == id) return i;
  }
}

std::optional<std::size_t> IdSlots::find(std::string_view id, std::span<const std::string> ids) const {
  const auto at = locate(id, hash(id), ids);
  if (!at) return std::nullopt;
  return position(slots_[*at]);
}

std::pair<std::size_t, bool> IdSlots::find_or_insert(std::string_view id, std::size_t new_pos,
                                                     std::span<const std::string> ids) {
  // The position must fit the slot's low 32 bits.
  KAVO_INVARIANT(new_pos <= 0xFFFFFFFFu);
  // Growth doubles ahead. With 12 ids in 16 slots, the 13th needs 32 and the table jumps to
  // capacity_for(26)=64.
  if (capacity_for(size_ + 1) > slots_.size()) rehash(capacity_for(2 * (size_ + 1)), ids);
  const std::uint64_t h = hash(id);
  for (std::size_t i = home(h);; i = next(i)) {
    const std::uint64_t s = slots_[i];
    if (s == 0) {
      slots_[i] = slot_of(h, new_pos);
      ++size_;
      return {new_pos, true};
    }
    if (same_tag(s, h) && ids[position(s)] == id) return {position(s), false};
  }
}

std::optional<std::size_t> IdSlots::erase(std::string_view id, std::span<const std::string> ids) {
  const auto at = locate(id, hash(id), ids);
  if (!at) return std::nullopt;
  const std::size_t pos = position(slots_[*at]);
  // Backward shift: pull each later slot of the run back into the hole unless that would put
  // it before its home, so that every probe still meets its id before an empty slot.
  std::size_t hole = *at;
  for (std::size_t i = next(hole);; i = next(i)) {
    const std::uint64_t s = slots_[i];
    if (s == 0) break;
    // The slot keeps only the hash's high bits, so the home is recomputed from the id.
    const std::size_t h = home(hash(ids[position(s)]));
    // Movable when its home is not in (hole, i], cyclically.
    const bool stays = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
    if (stays) continue;
    slots_[hole] = s;
    hole = i;
  }
  slots_[hole] = 0;
  --size_;
  return pos;
}

void IdSlots::repoint(std::string_view id, std::size_t from, std::size_t to) {
  KAVO_INVARIANT(!slots_.empty() && to <= 0xFFFFFFFFu);
  const std::uint64_t h = hash(id);
  for (std::size_t i = home(h);; i = next(i)) {
    const std::uint64_t s = slots_[i];
    KAVO_INVARIANT(s != 0);
    // Matches on tag and old position rather than id text, so the ids list is not read.
    if (same_tag(s, h) && position(s) == from) {
      slots_[i] = slot_of(h, to);
      return;
    }
  }
}

void IdSlots::reserve(std::size_t entries, std::span<const std::string> ids) {
  if (capacity_for(entries) > slots_.size()) rehash(capacity_for(entries), ids);
}

void IdSlots::clear() {
  std::fill(slots_.begin(), slots_.end(), 0);
  size_ = 0;
}

std::size_t IdSlots::longest_run() const {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const std::uint64_t s : slots_) {
    run = s == 0 ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

void IdSlots::rehash(std::size_t capacity, std::span<const std::string> ids) {
  // The fresh zeroed table is swapped in. Stored slots are reinserted as they are, with no id
  // comparison, since they are all distinct.
  std::vector<std::uint64_t> old(capacity, 0);
  old.swap(slots_);
  for (const std::uint64_t s : old) {
    if (s == 0) continue;
    const std::uint64_t h = hash(ids[position(s)]);
    std::size_t i = home(h);
    while (slots_[i] != 0) i = next(i);
    slots_[i] = s;
  }
}

}  // namespace kavo::retrieval
