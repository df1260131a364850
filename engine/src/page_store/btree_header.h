// BtreeHeader: the root of one non-empty tree. 32 bytes on disk: packed root PageNumber, the root
// page's 128-bit checksum (low 64 bits first), the u64 entry count. An empty tree has none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "page_store/checksum.h"
#include "page_store/page_number.h"

namespace pelm {

struct BtreeHeader {
  PageNumber root;
  Checksum128 checksum = 0;
  std::uint64_t length = 0;

  static constexpr std::size_t kSerializedSize = 32;
  static constexpr std::size_t kRootOffset = 0;
  static constexpr std::size_t kChecksumOffset = 8;
  static constexpr std::size_t kLengthOffset = 24;

  std::array<std::uint8_t, kSerializedSize> to_le_bytes() const noexcept;
  // Reads the first 32 bytes of `bytes`, which must hold at least that many.
  static BtreeHeader from_le_bytes(std::span<const std::uint8_t> bytes) noexcept;

  friend bool operator==(const BtreeHeader&, const BtreeHeader&) = default;
};

}  // namespace pelm
