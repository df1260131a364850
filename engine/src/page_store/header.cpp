/*
 * Converts the super-header between its 320-byte little-endian form and DatabaseHeader, including
 * the two 128-byte commit slots, each checked by an xxh3 checksum over its first 112 bytes.
 * Parsing does not reject a slot whose checksum fails; it records that in HeaderRepairInfo.
 * pick_primary_for_repair then uses those flags, the two-phase flag and the transaction ids to
 * decide which slot is primary. layout() and set_layout() translate between the stored region
 * fields and a DatabaseLayout.
 */
#include "page_store/header.h"

#include <algorithm>

#include "page_store/checksum.h"
#include "util/assert.h"
#include "util/le.h"

namespace pelm {

namespace {

// For an absent root nothing is written, so the presence byte and the 32 root bytes keep the zeros
// of the caller's freshly zeroed array.
void put_root(std::uint8_t* slot, std::size_t present_offset, std::size_t root_offset,
              const std::optional<BtreeHeader>& root) {
  if (!root) return;
  slot[present_offset] = 1;
  const auto bytes = root->to_le_bytes();
  std::copy(bytes.begin(), bytes.end(), slot + root_offset);
}

std::optional<BtreeHeader> get_root(std::span<const std::uint8_t> slot, std::size_t present_offset,
                                    std::size_t root_offset) {
  // Any nonzero presence byte counts as present; the root is decoded from root_offset on.
  if (slot[present_offset] == 0) return std::nullopt;
  return BtreeHeader::from_le_bytes(slot.subspan(root_offset));
}

}  // namespace

// ---- TransactionHeader ----

std::array<std::uint8_t, TransactionHeader::kSize> TransactionHeader::to_bytes() const {
  // A version other than 2 or 3 is a fatal assertion, not an error result.
  PELM_ASSERT(version == kFileFormatVersion2 || version == kFileFormatVersion3, "commit slot version {}", version);
  std::array<std::uint8_t, kSize> out{};
  out[kVersionOffset] = version;
  put_root(out.data(), kDataRootPresentOffset, kDataRootOffset, data_root);
  put_root(out.data(), kSystemRootPresentOffset, kSystemRootOffset, system_root);
  put_root(out.data(), kFreedRootPresentOffset, kFreedRootOffset, freed_root);
  util::store_le64(out.data() + kTransactionIdOffset, transaction_id.raw());
  // The checksum covers bytes 0 to 111, so it is computed only after every other field is stored,
  // then written into bytes 112 to 127.
  const auto sum = checksum_to_le_bytes(xxh3_checksum({out.data(), kChecksumOffset}));
  std::copy(sum.begin(), sum.end(), out.begin() + kChecksumOffset);
  return out;
}

std::expected<std::pair<TransactionHeader, bool>, DatabaseError> TransactionHeader::from_bytes(
    std::span<const std::uint8_t> bytes) {
  PELM_ASSERT(bytes.size() >= kSize);
  TransactionHeader slot;
  slot.version = bytes[kVersionOffset];
  // The version is checked before the checksum, so an unknown version fails the whole parse
  // instead of being reported as a corrupted slot.
  if (slot.version == 1) return std::unexpected(DatabaseError::UpgradeRequired{1});
  if (slot.version != kFileFormatVersion2 && slot.version != kFileFormatVersion3) {
    return std::unexpected(DatabaseError(StorageError::corrupted(
        fmt::format("Expected file format version <= {}, found {}", kFileFormatVersion3, slot.version))));
  }
  const Checksum128 stored = checksum_from_le_bytes(bytes.subspan(kChecksumOffset));
  // A mismatch is returned as the bool beside the slot, not as an error, so the caller can fall
  // back to the other slot; the roots and id below are decoded either way.
  const bool corrupted = stored != xxh3_checksum(bytes.first(kChecksumOffset));
  slot.data_root = get_root(bytes, kDataRootPresentOffset, kDataRootOffset);
  slot.system_root = get_root(bytes, kSystemRootPresentOffset, kSystemRootOffset);
  slot.freed_root = get_root(bytes, kFreedRootPresentOffset, kFreedRootOffset);
  slot.transaction_id = TransactionId(util::load_le64(bytes.data() + kTransactionIdOffset));
  return std::pair{slot, corrupted};
}

// ---- DatabaseHeader ----

DatabaseHeader::DatabaseHeader(const DatabaseLayout& layout, PageNumber region_tracker_page, std::uint8_t version)
    : two_phase_commit_(true),
      page_size_(layout.page_size()),
      region_header_pages_(layout.header_pages()),
      region_max_data_pages_(layout.full_region_layout().num_pages),
      full_region_count_(layout.full_region_count()),
      trailing_region_data_pages_(layout.trailing_region_layout() ? layout.trailing_region_layout()->num_pages : 0),
      region_tracker_page_(region_tracker_page) {
  // Only the version is set here; primary slot 0, a clear recovery flag and default transaction
  // ids come from the member initialisers.
  for (auto& slot : slots_) slot.version = version;
}

std::array<std::uint8_t, kDbHeaderSize> DatabaseHeader::to_bytes(bool include_magic) const {
  std::array<std::uint8_t, kDbHeaderSize> out{};
  // Without the magic, bytes 0 to 8 stay zero, the mark of a file whose initialisation has not
  // finished.
  if (include_magic) std::copy(kMagicNumber.begin(), kMagicNumber.end(), out.begin());
  // primary_slot_ is 0 or 1 and fills bit 0; e.g. primary 1 with two-phase commit and no recovery
  // gives 1 | 4 = 5.
  out[kFlagsOffset] = static_cast<std::uint8_t>(primary_slot_ | (recovery_required_ ? kRecoveryRequiredBit : 0) |
                                                (two_phase_commit_ ? kTwoPhaseCommitBit : 0));
  util::store_le32(out.data() + kPageSizeOffset, page_size_);
  util::store_le32(out.data() + kRegionHeaderPagesOffset, region_header_pages_);
  util::store_le32(out.data() + kRegionMaxDataPagesOffset, region_max_data_pages_);
  util::store_le32(out.data() + kFullRegionCountOffset, full_region_count_);
  util::store_le32(out.data() + kTrailingRegionDataPagesOffset, trailing_region_data_pages_);
  util::store_le64(out.data() + kRegionTrackerPageOffset, region_tracker_page_.to_le());
  const auto s0 = slots_[0].to_bytes();
  const auto s1 = slots_[1].to_bytes();
  std::copy(s0.begin(), s0.end(), out.begin() + kSlot0Offset);
  std::copy(s1.begin(), s1.end(), out.begin() + kSlot1Offset);
  return out;
}

std::expected<std::pair<DatabaseHeader, HeaderRepairInfo>, DatabaseError> DatabaseHeader::from_bytes(
    std::span<const std::uint8_t> bytes) {
  PELM_ASSERT(bytes.size() >= kDbHeaderSize);
  DatabaseHeader h;
  const std::uint8_t flags = bytes[kFlagsOffset];
  h.page_size_ = util::load_le32(bytes.data() + kPageSizeOffset);
  h.region_header_pages_ = util::load_le32(bytes.data() + kRegionHeaderPagesOffset);
  h.region_max_data_pages_ = util::load_le32(bytes.data() + kRegionMaxDataPagesOffset);
  h.full_region_count_ = util::load_le32(bytes.data() + kFullRegionCountOffset);
  h.trailing_region_data_pages_ = util::load_le32(bytes.data() + kTrailingRegionDataPagesOffset);
  h.region_tracker_page_ = PageNumber::from_le(util::load_le64(bytes.data() + kRegionTrackerPageOffset));

  // Slot 0 is parsed first, so when both slots fail the caller sees slot 0's error.
  auto slot0 = TransactionHeader::from_bytes(bytes.subspan(kSlot0Offset, TransactionHeader::kSize));
  if (!slot0) return std::unexpected(std::move(slot0.error()));
  auto slot1 = TransactionHeader::from_bytes(bytes.subspan(kSlot1Offset, TransactionHeader::kSize));
  if (!slot1) return std::unexpected(std::move(slot1.error()));
  h.slots_ = {slot0->first, slot1->first};

  // Masking to bit 0 keeps primary_slot_ at 0 or 1, the index that primary_slot() and
  // secondary_slot() use.
  h.primary_slot_ = flags & kPrimaryBit;
  h.recovery_required_ = (flags & kRecoveryRequiredBit) != 0;
  h.two_phase_commit_ = (flags & kTwoPhaseCommitBit) != 0;

  HeaderRepairInfo info;
  // Only the first 9 bytes are compared; a bad magic is reported, not refused.
  info.invalid_magic_number = !std::equal(kMagicNumber.begin(), kMagicNumber.end(), bytes.begin());
  // Checksum flags move from slot positions to roles: with primary_slot_ 1, slot 1's flag becomes
  // primary_corrupted.
  info.primary_corrupted = h.primary_slot_ == 0 ? slot0->second : slot1->second;
  info.secondary_corrupted = h.primary_slot_ == 0 ? slot1->second : slot0->second;
  return std::pair{h, info};
}

DatabaseLayout DatabaseHeader::layout() const {
  const RegionLayout full(region_max_data_pages_, region_header_pages_, page_size_);
  std::optional<RegionLayout> trailing;
  // A stored 0 means no trailing region, since a RegionLayout needs at least one data page.
  if (trailing_region_data_pages_ != 0) {
    trailing.emplace(trailing_region_data_pages_, region_header_pages_, page_size_);
  }
  return DatabaseLayout(full, full_region_count_, trailing);
}

void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  const RegionLayout& full = layout.full_region_layout();
  // Only the trailing region and the full-region count may change, so regions can be added or
  // removed while the stored full-region geometry stays valid.
  PELM_ASSERT(full.num_pages == region_max_data_pages_ && full.header_pages == region_header_pages_ &&
                  full.page_size == page_size_,
              "the full-region geometry cannot change");
  if (const auto& trailing = layout.trailing_region_layout()) {
    PELM_ASSERT(trailing->header_pages == region_header_pages_ && trailing->page_size == page_size_);
    trailing_region_data_pages_ = trailing->num_pages;
  } else {
    trailing_region_data_pages_ = 0;
  }
  full_region_count_ = layout.full_region_count();
}

StorageResult<bool> DatabaseHeader::pick_primary_for_repair(const HeaderRepairInfo& repair_info) {
  // Under two-phase commit the primary slot must be intact; a corrupted secondary is tolerated and
  // the primary kept.
  if (two_phase_commit_) {
    if (repair_info.primary_corrupted) {
      return std::unexpected(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    }
    return true;
  }
  // Without two-phase commit, a corrupted primary falls back to the secondary if its checksum
  // holds.
  if (repair_info.primary_corrupted) {
    if (repair_info.secondary_corrupted) {
      return std::unexpected(StorageError::corrupted("Both commit slots are corrupted"));
    }
    swap_primary_slot();
    return false;
  }
  // With both slots intact the newer transaction wins: primary id 7 and secondary id 8 swap the
  // slots and return false; equal ids keep the primary.
  if (repair_info.secondary_corrupted || secondary_slot().transaction_id <= primary_slot().transaction_id) {
    return true;
  }
  swap_primary_slot();
  return false;
}

}  // namespace pelm
