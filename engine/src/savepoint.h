// Persistent savepoints as stored in "persistent_savepoints" (this system never creates one; a
// file that carries them keeps their snapshots registered while it is open).
//
// SerializedSavepoint, little-endian:
//   0    u8      version: 2 or 3
//   1    u64     savepoint id
//   9    u64     transaction id of the snapshot it keeps
//   17   u8      user root present (0 or 1), then 32 bytes of BtreeHeader (read only when present)
//   -- version 2 only --
//   50   u8      system root present, then 32 bytes
//   83   u8      freed root present, then 32 bytes
//   116  u32     k, the number of region allocator images
//   120  u32     m, the length of each image
//   124  k x m   the images
// A version-3 record is exactly 50 bytes, a version-2 record exactly 124 + k x m.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "page_store/btree_header.h"
#include "page_store/transaction_id.h"
#include "pelm/types.h"
#include "record_types.h"

namespace pelm {

class TransactionTracker;

struct Savepoint {
  static constexpr std::size_t kVersionOffset = 0;
  static constexpr std::size_t kIdOffset = 1;
  static constexpr std::size_t kTransactionIdOffset = 9;
  static constexpr std::size_t kUserRootOffset = 17;
  static constexpr std::size_t kSystemRootOffset = 50;
  static constexpr std::size_t kFreedRootOffset = 83;
  static constexpr std::size_t kRegionCountOffset = 116;
  static constexpr std::size_t kRegionLengthOffset = 120;
  static constexpr std::size_t kRegionsOffset = 124;
  static constexpr std::size_t kVersion3Size = 50;

  std::uint8_t version = 0;
  SavepointId id;
  TransactionId transaction_id;
  std::optional<BtreeHeader> user_root;
  std::optional<BtreeHeader> system_root;
  std::optional<BtreeHeader> freed_root;
  std::vector<std::vector<std::uint8_t>> regional_allocators;
  std::shared_ptr<TransactionTracker> tracker;
  // Whether destroying it releases its registration in the tracker; decoded savepoints leave the
  // registration in place.
  bool releases_registration = false;

  Savepoint() = default;
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();

  // SerializedSavepoint::to_savepoint: none for a record that breaks its rules (version, presence
  // bytes, exact length).
  static std::optional<Savepoint> from_bytes(ByteView bytes, std::shared_ptr<TransactionTracker> tracker);
};

}  // namespace pelm
