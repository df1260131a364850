/*
 * Serialises a PageNumber to and from its eight little-endian bytes and formats it for messages,
 * e.g. region 3, index 7, order 0 as "r3.7/0".
 */
#include "page_store/page_number.h"

#include "util/assert.h"
#include "util/le.h"

namespace pelm {

std::array<std::uint8_t, PageNumber::kSerializedSize> PageNumber::to_le_bytes() const noexcept {
  std::array<std::uint8_t, kSerializedSize> out{};
  util::store_le64(out.data(), to_le());
  return out;
}

PageNumber PageNumber::from_le_bytes(std::span<const std::uint8_t> bytes) noexcept {
  PELM_ASSERT(bytes.size() >= kSerializedSize);
  return from_le(util::load_le64(bytes.data()));
}

std::string PageNumber::to_string() const { return fmt::format("r{}.{}/{}", region, page_index, page_order); }

}  // namespace pelm
