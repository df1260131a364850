// The super-header: 320 bytes at file offset 0 (the rest of the first page is never written).
//
//   0   9  magic "pelm" 1A 0A A9 0D 0A (zero while a new file is being initialised)
//   9   1  flags: bit 0 primary_slot, bit 1 recovery_required, bit 2 two_phase_commit
//   10  2  reserved
//   12  4  page_size
//   16  4  region_header_pages
//   20  4  region_max_data_pages (never 0)
//   24  4  full region count
//   28  4  trailing_region_data_pages (0: no trailing region)
//   32  8  region_tracker_page (packed PageNumber)
//   40 24  reserved
//   64 128 commit slot 0; 192 128 commit slot 1
//
// A commit slot (TransactionHeader), 128 bytes:
//   0 version (2 or 3); 1, 2, 3: data / system / freed root present (nonzero = present);
//   4-7 reserved; 8, 40, 72: the three BtreeHeaders (32 zero bytes when absent);
//   104 u64 transaction id; 112 16-byte checksum of bytes 0-111.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "page_store/btree_header.h"
#include "page_store/layout.h"
#include "page_store/page_number.h"
#include "page_store/transaction_id.h"
#include "pelm/error.h"

namespace pelm {

inline constexpr std::size_t kDbHeaderSize = 320;  // DB_HEADER_SIZE
inline constexpr std::uint8_t kFileFormatVersion2 = 2;
inline constexpr std::uint8_t kFileFormatVersion3 = 3;
inline constexpr std::array<std::uint8_t, 9> kMagicNumber = {'p', 'e', 'l', 'm', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};

struct TransactionHeader {
  static constexpr std::size_t kSize = 128;
  static constexpr std::size_t kVersionOffset = 0;
  static constexpr std::size_t kDataRootPresentOffset = 1;
  static constexpr std::size_t kSystemRootPresentOffset = 2;
  static constexpr std::size_t kFreedRootPresentOffset = 3;
  static constexpr std::size_t kDataRootOffset = 8;
  static constexpr std::size_t kSystemRootOffset = 40;
  static constexpr std::size_t kFreedRootOffset = 72;
  static constexpr std::size_t kTransactionIdOffset = 104;
  static constexpr std::size_t kChecksumOffset = 112;

  std::uint8_t version = kFileFormatVersion2;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  std::optional<BtreeHeader> freed_root;
  TransactionId transaction_id;

  // The 128 bytes with the checksum filled in; a version other than 2 or 3 is fatal.
  std::array<std::uint8_t, kSize> to_bytes() const;
  // The slot and whether its checksum failed. Version 1 is UpgradeRequired(1); any version other
  // than 1, 2 or 3 is Corrupted.
  static std::expected<std::pair<TransactionHeader, bool>, DatabaseError> from_bytes(
      std::span<const std::uint8_t> bytes);

  friend bool operator==(const TransactionHeader&, const TransactionHeader&) = default;
};

struct HeaderRepairInfo {
  bool invalid_magic_number = false;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;
  friend bool operator==(const HeaderRepairInfo&, const HeaderRepairInfo&) = default;
};

class DatabaseHeader {
 public:
  static constexpr std::size_t kMagicOffset = 0;
  static constexpr std::size_t kFlagsOffset = 9;
  static constexpr std::size_t kPageSizeOffset = 12;
  static constexpr std::size_t kRegionHeaderPagesOffset = 16;
  static constexpr std::size_t kRegionMaxDataPagesOffset = 20;
  static constexpr std::size_t kFullRegionCountOffset = 24;
  static constexpr std::size_t kTrailingRegionDataPagesOffset = 28;
  static constexpr std::size_t kRegionTrackerPageOffset = 32;
  static constexpr std::size_t kSlot0Offset = 64;
  static constexpr std::size_t kSlot1Offset = 192;
  static constexpr std::uint8_t kPrimaryBit = 1;
  static constexpr std::uint8_t kRecoveryRequiredBit = 2;
  static constexpr std::uint8_t kTwoPhaseCommitBit = 4;

  // The header of a new file: primary slot 0, two-phase set, both slots empty at id 0.
  DatabaseHeader(const DatabaseLayout& layout, PageNumber region_tracker_page, std::uint8_t version);

  std::array<std::uint8_t, kDbHeaderSize> to_bytes(bool include_magic) const;
  // Parses bytes 0-39 and the two slots (slot 0 first; the first slot error is returned).
  static std::expected<std::pair<DatabaseHeader, HeaderRepairInfo>, DatabaseError> from_bytes(
      std::span<const std::uint8_t> bytes);

  // region_max_data_pages must not be 0 (refuse such a header before asking for its layout).
  DatabaseLayout layout() const;
  // The full-region geometry must stay the header's.
  void set_layout(const DatabaseLayout& layout);

  // True: the primary slot is kept; false: primary_slot switched to the other slot.
  StorageResult<bool> pick_primary_for_repair(const HeaderRepairInfo& repair_info);

  const TransactionHeader& primary_slot() const noexcept { return slots_[primary_slot_]; }
  TransactionHeader& primary_slot() noexcept { return slots_[primary_slot_]; }
  const TransactionHeader& secondary_slot() const noexcept { return slots_[1 - primary_slot_]; }
  TransactionHeader& secondary_slot() noexcept { return slots_[1 - primary_slot_]; }
  // The other slot becomes the primary.
  void swap_primary_slot() noexcept { primary_slot_ ^= 1; }
  std::uint8_t primary_slot_index() const noexcept { return primary_slot_; }
  const std::array<TransactionHeader, 2>& slots() const noexcept { return slots_; }

  bool recovery_required() const noexcept { return recovery_required_; }
  void set_recovery_required(bool v) noexcept { recovery_required_ = v; }
  bool two_phase_commit() const noexcept { return two_phase_commit_; }
  void set_two_phase_commit(bool v) noexcept { two_phase_commit_ = v; }

  std::uint32_t page_size() const noexcept { return page_size_; }
  std::uint32_t region_header_pages() const noexcept { return region_header_pages_; }
  std::uint32_t region_max_data_pages() const noexcept { return region_max_data_pages_; }
  std::uint32_t full_region_count() const noexcept { return full_region_count_; }
  std::uint32_t trailing_region_data_pages() const noexcept { return trailing_region_data_pages_; }
  PageNumber region_tracker_page() const noexcept { return region_tracker_page_; }
  void set_region_tracker_page(PageNumber page) noexcept { region_tracker_page_ = page; }

  friend bool operator==(const DatabaseHeader&, const DatabaseHeader&) = default;

 private:
  DatabaseHeader() = default;

  std::uint8_t primary_slot_ = 0;
  bool recovery_required_ = false;
  bool two_phase_commit_ = false;
  std::uint32_t page_size_ = 0;
  std::uint32_t region_header_pages_ = 0;
  std::uint32_t region_max_data_pages_ = 0;
  std::uint32_t full_region_count_ = 0;
  std::uint32_t trailing_region_data_pages_ = 0;
  PageNumber region_tracker_page_;
  std::array<TransactionHeader, 2> slots_;
};

}  // namespace pelm
