/*
 * Implements a buddy allocator over one region's pages. For each order k, a BtreeBitmap marks free
 * blocks of 2^k pages with clear bits, and a U64GroupedBitmap marks the blocks handed out at that
 * order. alloc takes the lowest free block of the order or splits a larger one; free merges a
 * block with each free buddy; resize frees or takes the aligned blocks between the old and new
 * lengths. to_vec and from_bytes move the whole state through one image, and from_bytes checks the
 * sizes and that no free block reaches past len.
 */
#include "page_store/buddy_allocator.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "page_store/page_number.h"
#include "util/assert.h"
#include "util/le.h"

namespace pelm {

namespace {

// Image: u8 max_order, 3 zero bytes, u32 len, then (m + 1) u32 end offsets of the free images and
// (m + 1) of the allocated images, then the images back to back.
constexpr std::size_t kOrderOffset = 0;
constexpr std::size_t kLenOffset = 4;
constexpr std::size_t kEndOffsetsOffset = 8;

// Eight header bytes come first, then two tables of max_order + 1 u32 ends: max_order 4 puts the
// first image at 8 + 8 * 5 = 48.
std::size_t data_start(std::uint8_t max_order) { return kEndOffsetsOffset + 8 * (std::size_t{max_order} + 1); }

StorageError bad_image(std::string_view what) {
  return StorageError::corrupted(fmt::format("malformed region allocator image: {}", what));
}

}  // namespace

BuddyAllocator::BuddyAllocator(std::uint32_t num_pages, std::uint32_t max_page_capacity) : len_(num_pages) {
  PELM_ASSERT(max_page_capacity >= 1);
  PELM_ASSERT(num_pages <= max_page_capacity, "{} pages exceed the capacity of {}", num_pages, max_page_capacity);
  // This is floor(log2(capacity)), capped: capacity 16 gives 4 and 15 gives 3, so a top-order
  // block fits within the capacity.
  max_order_ = static_cast<std::uint8_t>(std::min<int>(std::bit_width(max_page_capacity) - 1, kMaxPageOrder));
  for (std::uint8_t k = 0; k <= max_order_; ++k) {
    free_.emplace_back(max_page_capacity >> k);
    allocated_.push_back(U64GroupedBitmap::new_empty(max_page_capacity >> k));
  }
  std::uint32_t covered = 0;
  // Greedy cover with the largest blocks; covered stays a multiple of each smaller block, so each
  // block is aligned. 13 pages at capacity 16 free order 3 block 0, order 2 block 3 and order 0
  // block 12.
  for (int k = max_order_; k >= 0; --k) {
    const std::uint32_t block = std::uint32_t{1} << k;
    while (std::uint64_t{covered} + block <= num_pages) {
      free_[k].clear(covered >> k);
      covered += block;
    }
  }
  PELM_ASSERT(covered == num_pages);
}

std::uint32_t BuddyAllocator::capacity() const noexcept {
  return static_cast<std::uint32_t>(free_[0].leaf().word_count() * 64);
}

std::optional<std::uint32_t> BuddyAllocator::alloc(std::uint8_t order) {
  auto page = alloc_inner(order);
  if (page) allocated_[order].set(*page);
  return page;
}

std::optional<std::uint32_t> BuddyAllocator::alloc_inner(std::uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (auto j = free_[order].find_first_unset()) {
    free_[order].set(*j);
    return j;
  }
  // Splits a block of the next order, which is itself split from above if needed: parent block 3
  // of order 1 yields blocks 6 and 7 of order 0.
  auto parent = alloc_inner(static_cast<std::uint8_t>(order + 1));
  if (!parent) return std::nullopt;
  const std::uint32_t j = *parent * 2;
  free_[order].clear(j + 1);  // the upper half becomes free; the lower half is handed out
  return j;
}

void BuddyAllocator::record_alloc(std::uint32_t page_index, std::uint8_t order) {
  PELM_ASSERT(order <= max_order_, "order {} above the maximum {}", order, max_order_);
  allocated_[order].set(page_index);
  mark_taken(page_index, order);
}

void BuddyAllocator::mark_taken(std::uint32_t page_index, std::uint8_t order) {
  if (!free_[order].get(page_index)) {
    free_[order].set(page_index);
    return;
  }
  // Inside a larger free block: take the parent, then free the buddy half.
  PELM_ASSERT(order < max_order_, "block {} of order {} is already taken", page_index, order);
  // Taking order 0 block 5 inside a free order 2 block 1 takes and splits that block, frees order
  // 1 block 3, then frees order 0 block 4.
  mark_taken(page_index / 2, static_cast<std::uint8_t>(order + 1));
  free_[order].clear(page_index ^ 1);
}

void BuddyAllocator::free(std::uint32_t page_index, std::uint8_t order) {
  PELM_ASSERT(order <= max_order_, "order {} above the maximum {}", order, max_order_);
  // The check walks up the orders, so a block inside a larger free block also counts as already
  // free.
  allocated_[order].clear(page_index);
  PELM_ASSERT(!is_free(page_index, order), "block {} of order {} is already free", page_index, order);
  free_inner(page_index, order);
}

void BuddyAllocator::free_inner(std::uint32_t page_index, std::uint8_t order) {
  // While the buddy (the index with its low bit flipped) is free, it is absorbed and the walk
  // continues one order up with the merged block; freeing order 0 block 6 with 7 free continues as
  // order 1 block 3.
  for (std::uint8_t k = order; k < max_order_; ++k) {
    const std::uint32_t buddy = page_index ^ 1;
    // A buddy beyond the bitmap does not exist and counts as taken.
    if (buddy >= free_[k].len() || free_[k].get(buddy)) {
      free_[k].clear(page_index);
      return;
    }
    free_[k].set(buddy);  // absorbed into the merged block
    page_index /= 2;
  }
  // Reached only when merging got to the top order, where there is no order above to merge into.
  free_[max_order_].clear(page_index);
}

bool BuddyAllocator::is_free_block(std::uint32_t page_index, std::uint8_t order) const {
  return order <= max_order_ && page_index < free_[order].len() && !free_[order].get(page_index);
}

bool BuddyAllocator::is_allocated(std::uint32_t page_index, std::uint8_t order) const {
  return order <= max_order_ && page_index < allocated_[order].len() && allocated_[order].get(page_index);
}

bool BuddyAllocator::is_free(std::uint32_t page_index, std::uint8_t order) const {
  // Page 5 at order 0 is checked as block 5, then order 1 block 2, order 2 block 1, and so on up.
  for (std::uint8_t k = order; k <= max_order_; ++k, page_index /= 2) {
    if (is_free_block(page_index, k)) return true;
  }
  return false;
}

template <class Fn>
void BuddyAllocator::for_each_block(std::uint32_t from, std::uint32_t to, Fn&& fn) const {
  std::uint32_t processed = from;
  while (processed < to) {
    // The first phase emits blocks aligned at processed (its trailing-zero count) while they stay
    // below max_order and within to; processed 0 goes straight to the second phase, which fills
    // the rest with descending orders. From 13 to 32 with max_order 4 this gives order 0 block 13,
    // order 1 block 7, then order 4 block 1.
    const int k = processed == 0 ? 32 : std::countr_zero(processed);
    if (k >= max_order_ || std::uint64_t{processed} + (std::uint64_t{1} << k) > to) break;
    fn(processed >> k, static_cast<std::uint8_t>(k));
    processed += std::uint32_t{1} << k;
  }
  for (int k = max_order_; k >= 0; --k) {
    const std::uint32_t block = std::uint32_t{1} << k;
    while (std::uint64_t{processed} + block <= to) {
      fn(processed >> k, static_cast<std::uint8_t>(k));
      processed += block;
    }
  }
  PELM_ASSERT(processed == to, "resize covered {} of {} pages", processed, to);
}

void BuddyAllocator::resize(std::uint32_t new_size) {
  PELM_ASSERT(new_size <= capacity(), "resize to {} beyond the capacity {}", new_size, capacity());
  // Growing frees each new block through free_inner so it merges with free buddies; shrinking
  // takes each cut block through mark_taken, splitting free blocks that straddle the new end.
  if (new_size > len_) {
    for_each_block(len_, new_size, [this](std::uint32_t j, std::uint8_t k) { free_inner(j, k); });
  } else if (new_size < len_) {
    for_each_block(new_size, len_, [this](std::uint32_t j, std::uint8_t k) { mark_taken(j, k); });
  }
  len_ = new_size;
}

std::optional<std::uint8_t> BuddyAllocator::highest_free_order() const {
  for (int k = max_order_; k >= 0; --k) {
    if (free_[k].find_first_unset()) return static_cast<std::uint8_t>(k);
  }
  return std::nullopt;
}

std::uint32_t BuddyAllocator::trailing_free_pages() const {
  if (len_ == 0) return 0;
  std::uint32_t trailing = 0;
  // Walks back from the last page; the lowest order whose block holding p is free finds the free
  // block ending at p, since none passes len. With the 13-page cover above, p 12 finds order 0, 11
  // finds order 2 and 7 finds order 3, for a total of 13.
  std::uint32_t p = len_ - 1;
  while (true) {
    std::optional<std::uint8_t> found;
    for (std::uint8_t o = 0; o <= max_order_; ++o) {
      if (is_free_block(p >> o, o)) {
        found = o;
        break;
      }
    }
    if (!found) return trailing;
    const std::uint32_t block = std::uint32_t{1} << *found;
    trailing += block;
    if (p < block) return trailing;
    p -= block;
  }
}

std::size_t BuddyAllocator::serialized_len() const noexcept {
  std::size_t n = data_start(max_order_);
  for (const auto& f : free_) n += f.serialized_len();
  for (const auto& a : allocated_) n += a.serialized_len();
  return n;
}

std::vector<std::uint8_t> BuddyAllocator::to_vec() const {
  const std::size_t start = data_start(max_order_);
  std::vector<std::uint8_t> out(start, 0);
  out[kOrderOffset] = max_order_;
  util::store_le32(out.data() + kLenOffset, len_);
  std::size_t end = start;
  std::size_t slot = kEndOffsetsOffset;
  // Ends are counted from the image's first byte and fill the table slots in order.
  auto put_end = [&](std::size_t image_len) {
    end += image_len;
    PELM_ASSERT(end <= std::numeric_limits<std::uint32_t>::max());
    util::store_le32(out.data() + slot, static_cast<std::uint32_t>(end));
    slot += 4;
  };
  for (const auto& f : free_) put_end(f.serialized_len());
  for (const auto& a : allocated_) put_end(a.serialized_len());
  PELM_ASSERT(slot == start, "the offset tables end at {}, the data starts at {}", slot, start);
  out.reserve(end);
  for (const auto& f : free_) f.write_to(out);
  for (const auto& a : allocated_) a.write_to(out);
  PELM_ASSERT(out.size() == end);
  return out;
}

StorageResult<BuddyAllocator> BuddyAllocator::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kEndOffsetsOffset) return std::unexpected(bad_image("truncated header"));
  const std::uint8_t max_order = bytes[kOrderOffset];
  if (max_order > kMaxPageOrder) {
    return std::unexpected(bad_image(fmt::format("maximum order {}", max_order)));
  }
  const std::uint32_t len = util::load_le32(bytes.data() + kLenOffset);
  const std::size_t start = data_start(max_order);
  if (bytes.size() < start) return std::unexpected(bad_image("truncated offset tables"));

  std::size_t prev = start;
  auto next_range = [&](std::size_t slot) -> std::optional<std::span<const std::uint8_t>> {
    const std::size_t end = util::load_le32(bytes.data() + slot);
    // Ends must not decrease or pass the buffer; each image starts where the last one ended, the
    // first at data_start.
    if (end < prev || end > bytes.size()) return std::nullopt;
    auto range = bytes.subspan(prev, end - prev);
    prev = end;
    return range;
  };

  const std::size_t orders = std::size_t{max_order} + 1;
  std::vector<BtreeBitmap> free;
  std::vector<U64GroupedBitmap> allocated;
  for (std::size_t k = 0; k < orders; ++k) {
    auto range = next_range(kEndOffsetsOffset + 4 * k);
    if (!range) return std::unexpected(bad_image(fmt::format("free image {} out of bounds", k)));
    auto bitmap = BtreeBitmap::from_bytes(*range);
    if (!bitmap) return std::unexpected(bitmap.error());
    free.push_back(std::move(*bitmap));
  }
  for (std::size_t k = 0; k < orders; ++k) {
    auto range = next_range(kEndOffsetsOffset + 4 * (orders + k));
    if (!range) {
      return std::unexpected(bad_image(fmt::format("allocated image {} out of bounds", k)));
    }
    auto bitmap = U64GroupedBitmap::from_bytes(*range);
    if (!bitmap) return std::unexpected(bitmap.error());
    allocated.push_back(std::move(*bitmap));
  }

  // Every order sized for one capacity, whose floor(log2) (at most 20) is max_order.
  const std::uint32_t capacity = free[0].len();
  if (capacity == 0 || std::min<int>(std::bit_width(capacity) - 1, kMaxPageOrder) != max_order) {
    return std::unexpected(bad_image(fmt::format("capacity {} for order {}", capacity, max_order)));
  }
  for (std::size_t k = 0; k < orders; ++k) {
    if (free[k].len() != (capacity >> k) || allocated[k].len() != (capacity >> k)) {
      return std::unexpected(bad_image(fmt::format("bitmaps of order {} misfit", k)));
    }
  }
  if (len > capacity) {
    return std::unexpected(bad_image(fmt::format("{} pages above the capacity {}", len, capacity)));
  }
  // No free block may reach beyond the region's pages.
  for (std::size_t k = 0; k < orders; ++k) {
    // Any free block of order k at index len >> k or above would hold a page at or past len: len
    // 13 at order 2 gives block 3, which covers pages 12 to 15.
    if (free[k].any_unset_from(len >> k)) {
      return std::unexpected(bad_image(fmt::format("a free block of order {} beyond page {}", k, len)));
    }
  }
  return BuddyAllocator(std::move(allocated), std::move(free), len, max_order);
}

}  // namespace pelm
