#pragma once
// IdSlots: an index's id -> position map, as open addressing (linear probing) over 8-byte
// slots that hold a position and a hash tag. The ids themselves stay in the index's own
// list, so each is held once, and adding an entry allocates nothing.
//
// Every call that reads ids takes that list (`ids`, position -> id); the caller keeps it and
// the slots in step. Ids are hashed under a random key of each map, so a client cannot send
// ids that all land in one run of slots. Not thread-safe: the index guards it with its id map
// lock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kbase/keyed_hash.h"

namespace kavo::retrieval {

class IdSlots {
 public:
  std::size_t size() const { return size_; }

  // The position of `id`, or none.
  std::optional<std::size_t> find(std::string_view id, std::span<const std::string> ids) const;
  // The position of `id` and false when known; otherwise maps it to `new_pos` (the caller
  // puts it at ids[new_pos] next) and returns (new_pos, true).
  std::pair<std::size_t, bool> find_or_insert(std::string_view id, std::size_t new_pos,
                                              std::span<const std::string> ids);
  // Drops `id` and returns its position, or none when absent.
  std::optional<std::size_t> erase(std::string_view id, std::span<const std::string> ids);
  // The entry of `id`, at position `from`, now sits at `to`.
  void repoint(std::string_view id, std::size_t from, std::size_t to);
  // Room for `entries` ids without growing.
  void reserve(std::size_t entries, std::span<const std::string> ids);
  // Drops every id; the allocation stays.
  void clear();
  // The longest run of occupied slots, for tests: what the slowest probe walks.
  std::size_t longest_run() const;

 private:
  std::uint64_t hash(std::string_view id) const;
  static std::uint64_t slot_of(std::uint64_t h, std::size_t pos);
  static std::size_t position(std::uint64_t slot) { return static_cast<std::size_t>(slot & 0xFFFFFFFFu); }
  static bool same_tag(std::uint64_t slot, std::uint64_t h) { return (slot >> 32) == (slot_of(h, 0) >> 32); }
  std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h) & (slots_.size() - 1); }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
  // The slot index holding `id`, or none.
  std::optional<std::size_t> locate(std::string_view id, std::uint64_t h, std::span<const std::string> ids) const;
  void rehash(std::size_t capacity, std::span<const std::string> ids);

  kbase::HashKey key_ = kbase::HashKey::random();
  std::vector<std::uint64_t> slots_;  // 0: empty; else the occupied bit, a 31-bit tag and a position
  std::size_t size_ = 0;
};

}  // namespace kavo::retrieval
