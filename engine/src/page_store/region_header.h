// The region header: the first header_pages pages of every region.
//   offset 0: u8 version (1); 1-3: not written; 4: u32 length L of the allocator image;
//   8: the region's BuddyAllocator image (L bytes). The rest is not written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "page_store/buddy_allocator.h"
#include "pelm/error.h"

namespace pelm {

struct RegionHeader {
  static constexpr std::uint8_t kVersion = 1;
  static constexpr std::size_t kVersionOffset = 0;
  static constexpr std::size_t kImageLenOffset = 4;
  static constexpr std::size_t kImageOffset = 8;

  // Header pages per region: room for 8 bytes plus the image of an allocator of full capacity.
  static std::uint32_t header_pages_expensive(std::uint32_t page_size, std::uint32_t pages_per_region);

  // Writes version, length and image into the start of `header`; other bytes are left alone.
  static void encode(const BuddyAllocator& allocator, std::span<std::uint8_t> header);
  // Refuses a version other than 1 or an image that runs past the header or does not decode.
  static StorageResult<BuddyAllocator> decode(std::span<const std::uint8_t> header);
};

}  // namespace pelm
