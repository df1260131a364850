// BuddyAllocator: power-of-two runs of pages inside one region.
//
// For every order k from 0 to max_order: allocated[k] bit j is set while pages j*2^k ..
// (j+1)*2^k - 1 are handed out as one block of order k; free[k] bit j is clear while that run is
// free as a whole block and not part of a larger free block. Every bitmap is sized for a full
// region (capacity >> k bits), so every region's image has the same length.
//
// Allocation is first-fit by lowest index at the smallest order with a free block; larger blocks
// are split only when needed, and freed blocks merge with free buddies.
//
// Not thread-safe: the page store calls it under its state mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "page_store/bitmap.h"
#include "pelm/error.h"

namespace pelm {

class BuddyAllocator {
 public:
  // num_pages free pages covered by the largest aligned blocks first; capacity >= 1.
  BuddyAllocator(std::uint32_t num_pages, std::uint32_t max_page_capacity);

  // A block index at `order`, or none when the region has no room (or order > max_order).
  std::optional<std::uint32_t> alloc(std::uint8_t order);
  // Marks a known block as allocated (repair; the region-tracker page).
  void record_alloc(std::uint32_t page_index, std::uint8_t order);
  void free(std::uint32_t page_index, std::uint8_t order);
  // Grows (frees the new pages) or shrinks (marks the dropped tail taken; it must be free).
  void resize(std::uint32_t new_size);

  std::uint32_t len() const noexcept { return len_; }
  // Whole words of the order-0 bitmap: at least the full-region page count it was built for.
  std::uint32_t capacity() const noexcept;
  // The full-region page count the bitmaps are sized for (max_page_capacity).
  std::uint32_t page_capacity() const noexcept { return free_[0].len(); }
  std::uint8_t max_order() const noexcept { return max_order_; }
  std::optional<std::uint8_t> highest_free_order() const;
  // Whether the block is free as a whole at its order (not inside a larger free block).
  bool is_free_block(std::uint32_t page_index, std::uint8_t order) const;
  bool is_allocated(std::uint32_t page_index, std::uint8_t order) const;
  // Whether the block is free: as a whole block, or inside a larger free block.
  bool is_free(std::uint32_t page_index, std::uint8_t order) const;
  // Pages free at the end of the region, counted from its last page downwards.
  std::uint32_t trailing_free_pages() const;

  std::size_t serialized_len() const noexcept;
  std::vector<std::uint8_t> to_vec() const;
  // Refuses every malformed image: bad offsets or lengths, bitmaps not sized for one capacity,
  // a page count above it, or free blocks beyond the region's pages.
  static StorageResult<BuddyAllocator> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

 private:
  BuddyAllocator(std::vector<U64GroupedBitmap> allocated, std::vector<BtreeBitmap> free, std::uint32_t len,
                 std::uint8_t max_order)
      : allocated_(std::move(allocated)), free_(std::move(free)), len_(len), max_order_(max_order) {}

  std::optional<std::uint32_t> alloc_inner(std::uint8_t order);
  // Frees a block and merges it with its free buddies; allocated bits are not touched.
  void free_inner(std::uint32_t page_index, std::uint8_t order);
  // Marks a block taken, splitting a larger free block around it; allocated bits untouched.
  void mark_taken(std::uint32_t page_index, std::uint8_t order);
  // Covers [from, to) with aligned blocks, upwards while possible, then largest first.
  template <class Fn>
  void for_each_block(std::uint32_t from, std::uint32_t to, Fn&& fn) const;

  std::vector<U64GroupedBitmap> allocated_;
  std::vector<BtreeBitmap> free_;
  std::uint32_t len_;
  std::uint8_t max_order_;
};

}  // namespace pelm
