/*
 * Converts a BtreeHeader to and from its fixed 32-byte little-endian image at the declared
 * offsets, the root through PageNumber's packed form and the checksum through the checksum
 * helpers.
 */
#include "page_store/btree_header.h"

#include <algorithm>

#include "util/assert.h"
#include "util/le.h"

namespace pelm {

std::array<std::uint8_t, BtreeHeader::kSerializedSize> BtreeHeader::to_le_bytes() const noexcept {
  std::array<std::uint8_t, kSerializedSize> out{};
  util::store_le64(out.data() + kRootOffset, root.to_le());
  const auto sum = checksum_to_le_bytes(checksum);
  std::copy(sum.begin(), sum.end(), out.begin() + kChecksumOffset);
  util::store_le64(out.data() + kLengthOffset, length);
  return out;
}

// Only the size is asserted; the fields are taken as read, with nothing else checked.
BtreeHeader BtreeHeader::from_le_bytes(std::span<const std::uint8_t> bytes) noexcept {
  PELM_ASSERT(bytes.size() >= kSerializedSize);
  BtreeHeader h;
  h.root = PageNumber::from_le(util::load_le64(bytes.data() + kRootOffset));
  h.checksum = checksum_from_le_bytes(bytes.subspan(kChecksumOffset));
  h.length = util::load_le64(bytes.data() + kLengthOffset);
  return h;
}

}  // namespace pelm
