/*
 * Lays out and reads back a region's header: a version byte, a little-endian 32-bit length and
 * then the region's BuddyAllocator image. It also sizes that header in whole pages. encode writes
 * the fields at fixed offsets and decode checks them in the reverse order before handing the image
 * to BuddyAllocator::from_bytes.
 */
#include "page_store/region_header.h"

#include <algorithm>
#include <limits>

#include "util/assert.h"
#include "util/le.h"

namespace pelm {

std::uint32_t RegionHeader::header_pages_expensive(std::uint32_t page_size, std::uint32_t pages_per_region) {
  const BuddyAllocator allocator(pages_per_region, pages_per_region);
  const std::uint64_t len = allocator.serialized_len();
  // Eight header bytes plus the image, rounded up to whole pages; e.g. an image of 3000 bytes with
  // 4096-byte pages gives (3000 + 8 + 4095) / 4096 = 1 page, while an image of 4090 bytes gives 2.
  return static_cast<std::uint32_t>((len + kImageOffset + page_size - 1) / page_size);
}

void RegionHeader::encode(const BuddyAllocator& allocator, std::span<std::uint8_t> header) {
  const std::vector<std::uint8_t> image = allocator.to_vec();
  PELM_ASSERT(kImageOffset + image.size() <= header.size(),
              "an allocator image of {} bytes does not fit {} header bytes", image.size(), header.size());
  header[kVersionOffset] = kVersion;
  util::store_le32(header.data() + kImageLenOffset, static_cast<std::uint32_t>(image.size()));
  std::copy(image.begin(), image.end(), header.begin() + kImageOffset);
}

StorageResult<BuddyAllocator> RegionHeader::decode(std::span<const std::uint8_t> header) {
  if (header.size() < kImageOffset) {
    return std::unexpected(StorageError::corrupted("truncated region header"));
  }
  // The size check comes first, so the version byte and the four length bytes are known to lie
  // inside the span before they are read.
  if (header[kVersionOffset] != kVersion) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("region header version {}, expected {}", header[kVersionOffset], kVersion)));
  }
  const std::uint32_t len = util::load_le32(header.data() + kImageLenOffset);
  // The comparison is made against size minus offset, which cannot wrap because size is at least
  // kImageOffset here. An image shorter than the remaining space is accepted, and the bytes after
  // it are ignored.
  if (len > header.size() - kImageOffset) {
    return std::unexpected(
        StorageError::corrupted(fmt::format("region allocator image of {} bytes runs past its header", len)));
  }
  return BuddyAllocator::from_bytes(header.subspan(kImageOffset, len));
}

}  // namespace pelm
