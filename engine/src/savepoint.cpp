/*
 * Decodes a stored savepoint record into a Savepoint and handles its registration with the
 * transaction tracker. from_bytes checks the version, the exact length and the presence bytes, and
 * returns none on any violation. The tracker is attached only when decoding succeeds. The move
 * constructor passes the duty to deregister to the new object, so at most one of the pair
 * deregisters when destroyed.
 */
#include "savepoint.h"

#include <utility>

#include "transaction_tracker.h"
#include "util/le.h"

namespace pelm {

namespace {

// The presence byte and header at `offset`; false for a presence byte other than 0 or 1.
bool read_root(ByteView bytes, std::size_t offset, std::optional<BtreeHeader>& out) {
  // The caller guarantees the presence byte and the 32 bytes after it are in range. A zero
  // presence byte leaves `out` untouched.
  const std::uint8_t present = bytes[offset];
  if (present > 1) return false;
  if (present == 1) out = BtreeHeader::from_le_bytes(bytes.subspan(offset + 1, BtreeHeader::kSerializedSize));
  return true;
}

}  // namespace

Savepoint::Savepoint(Savepoint&& other) noexcept
    : version(other.version),
      id(other.id),
      transaction_id(other.transaction_id),
      user_root(other.user_root),
      system_root(other.system_root),
      freed_root(other.freed_root),
      regional_allocators(std::move(other.regional_allocators)),
      tracker(std::move(other.tracker)),
      releases_registration(std::exchange(other.releases_registration, false)) {}

Savepoint::~Savepoint() {
  if (releases_registration && tracker) tracker->deallocate_savepoint(id, transaction_id);
}

std::optional<Savepoint> Savepoint::from_bytes(ByteView bytes, std::shared_ptr<TransactionTracker> tracker) {
  // The 50-byte minimum covers the user root, which ends at byte 50, so the common prefix can be
  // read before the version is known.
  if (bytes.size() < kVersion3Size) return std::nullopt;
  Savepoint s;
  s.version = bytes[kVersionOffset];
  if (s.version != 2 && s.version != 3) return std::nullopt;
  s.id = SavepointId{util::load_le64(bytes.data() + kIdOffset)};
  s.transaction_id = TransactionId(util::load_le64(bytes.data() + kTransactionIdOffset));
  if (!read_root(bytes, kUserRootOffset, s.user_root)) return std::nullopt;
  if (s.version == 3) {
    if (bytes.size() != kVersion3Size) return std::nullopt;
  } else {
    // A version-2 record needs its 124 fixed bytes before the region count and length are read.
    if (bytes.size() < kRegionsOffset) return std::nullopt;
    if (!read_root(bytes, kSystemRootOffset, s.system_root)) return std::nullopt;
    if (!read_root(bytes, kFreedRootOffset, s.freed_root)) return std::nullopt;
    const std::uint64_t count = util::load_le32(bytes.data() + kRegionCountOffset);
    const std::uint64_t length = util::load_le32(bytes.data() + kRegionLengthOffset);
    // A region number has 20 bits: more images than regions can only come from a damaged record.
    if (count > (std::uint64_t{1} << 20)) return std::nullopt;
    if (bytes.size() != kRegionsOffset + count * length) return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto image = bytes.subspan(kRegionsOffset + i * length, length);
      s.regional_allocators.emplace_back(image.begin(), image.end());
    }
  }
  s.tracker = std::move(tracker);
  return s;
}

}  // namespace pelm
