// TransactionalMemory over the simulated disk: the new file, allocation, growth and shrink,
// commits through the two slots, the sticky I/O failure, recovery opens and the clean close.
#include "page_store/transactional_memory.h"

#include <cstdint>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "page_store/checksum.h"
#include "page_store/region_header.h"
#include "pelm/testing/simulated_disk.h"
#include "util/le.h"

namespace pelm {
namespace {

using testing::DiskEvent;
using testing::DiskOp;
using testing::SimulatedDisk;

constexpr std::uint64_t kPage = 4096;
// One header page, 130 region header pages and a trailing region of 257 data pages: 388 * 4096
// bytes.
constexpr std::uint64_t kNewFileLen = 1589248;
// Byte offset of page r0.256/0, the last of the 257 data pages, where a new file keeps its region
// tracker.
constexpr std::uint64_t kTrackerOffset = kPage + 130 * kPage + 256 * kPage;

// Returns null instead of aborting the test, so callers can ASSERT on the pointer; the error text
// goes into the failure message.
std::shared_ptr<TransactionalMemory> open_store(const std::shared_ptr<SimulatedDisk>& disk,
                                                PageStoreOptions options = {}) {
  auto mem = TransactionalMemory::open(disk->backend(), options);
  EXPECT_TRUE(mem.has_value()) << (mem ? "" : mem.error().to_string());
  return mem ? *mem : nullptr;
}

std::shared_ptr<TransactionalMemory> open_writable(const std::shared_ptr<SimulatedDisk>& disk,
                                                   PageStoreOptions options = {}) {
  auto mem = open_store(disk, options);
  if (mem) {
    // A failed begin_writable is recorded, but the store is still returned.
    EXPECT_TRUE(mem->begin_writable().has_value());
  }
  return mem;
}

// A cleanly closed new file.
std::vector<std::uint8_t> clean_file_image() {
  auto disk = SimulatedDisk::create();
  // Dropping the store runs the clean close, so the image has its in-use flag cleared.
  open_writable(disk).reset();
  return disk->contents();
}

// Allocates with a policy that tracks nothing and returns a default PageNumber on failure. A
// nonzero fill overwrites every byte, fill 0 leaves the buffer as allocate gave it, and the page
// handle is released on return.
PageNumber allocate(TransactionalMemory& mem, std::size_t bytes, std::uint8_t fill = 0) {
  auto policy = PageTrackerPolicy::ignore();
  auto page = mem.allocate(bytes, policy);
  EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().to_string());
  if (!page) return {};
  if (fill != 0) std::fill(page->memory_mut().begin(), page->memory_mut().end(), fill);
  return page->page_number();
}

// Every root built here carries the checksum of the empty input, so such roots differ only in page
// and length.
BtreeHeader root_at(PageNumber page, std::uint64_t length = 1) { return BtreeHeader{page, xxh3_checksum({}), length}; }

// Counts the read events recorded since the last clear_events.
std::size_t reads(const SimulatedDisk& disk) {
  const auto events = disk.events();
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [](const DiskEvent& e) { return e.op == DiskOp::Read; }));
}

std::size_t count(const std::vector<DiskEvent>& events, DiskOp op, std::uint64_t offset) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const DiskEvent& e) {
    // Sync events match at any offset; other ops must hit the given offset, so count(events,
    // Write, 0) counts writes to the header.
    return e.op == op && (op == DiskOp::Sync || e.offset == offset);
  }));
}

// ---- the new file ----

TEST(NewFileTest, BytesWhileOpen) {
  auto disk = SimulatedDisk::create();
  auto mem = open_writable(disk);
  ASSERT_TRUE(mem);
  // The durable bytes already span the whole new file.
  const auto b = disk->durable_contents();
  ASSERT_EQ(b.size(), kNewFileLen);
  const std::vector<std::uint8_t> head = {
      0x70, 0x65, 0x6C, 0x6D, 0x1A, 0x0A, 0xA9, 0x0D, 0x0A,  // magic
      0x06,                                                  // in use, two-phase commit
      0x00, 0x00, 0x00, 0x10, 0x00, 0x00,                    // page size 4096
      0x82, 0x00, 0x00, 0x00,                                // 130 header pages
      0x00, 0x00, 0x10, 0x00,                                // 1,048,576 data pages
      0x00, 0x00, 0x00, 0x00,                                // no full region
      0x01, 0x01, 0x00, 0x00,                                // 257 trailing pages
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // tracker r0.256/0
  };
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
  // There are two commit slots of 128 bytes, at 64 and 192. Each starts with its format version,
  // and its last 16 bytes hold the XXH3 checksum of the first 112. From byte 320 the header page
  // is zero.
  for (std::size_t slot : {64, 192}) {
    EXPECT_EQ(b[slot], 2) << "version of slot at " << slot;
    const auto sum = checksum_to_le_bytes(xxh3_checksum(std::span(b).subspan(slot, 112)));
    EXPECT_TRUE(std::equal(sum.begin(), sum.end(), b.begin() + slot + 112));
  }
  for (std::size_t i = 320; i < kPage; ++i) ASSERT_EQ(b[i], 0) << i;
  // The region header starts right after the database header page.
  EXPECT_EQ(b[kPage], 1);  // region header version
  // 529312 is the byte length of region 0's allocator image, the same figure
  // allocator_state_lengths reports later.
  EXPECT_EQ(util::load_le32(b.data() + kPage + 4), 529312u);
  EXPECT_EQ(util::load_le32(b.data() + kTrackerOffset), 21u);
  EXPECT_EQ(util::load_le32(b.data() + kTrackerOffset + 4), 156u);
  EXPECT_EQ(mem->region_tracker_page(), PageNumber(0, 256, 0));
  EXPECT_EQ(mem->layout().len(), kNewFileLen);
  EXPECT_FALSE(mem->needs_recovery());
  EXPECT_EQ(mem->file_format_version(), kFileFormatVersion2);
}

// The magic goes last. First the header is written without it, then the region header and tracker
// page, followed by a sync. Then the header is written with the magic and synced again, and only
// after that does the open read back the header and allocator pages.
TEST(NewFileTest, CreationWritesTheMagicLast) {
  auto disk = SimulatedDisk::create();
  auto mem = open_store(disk);
  ASSERT_TRUE(mem);
  const std::uint64_t region_header = 130 * kPage;
  EXPECT_EQ(disk->events(), (std::vector<DiskEvent>{
                                {DiskOp::Len, 0, 0, false},
                                {DiskOp::SetLen, kNewFileLen, 0, false},
                                // The allocator pages are checked out with their bytes.
                                {DiskOp::Read, kTrackerOffset, kPage, false},
                                {DiskOp::Read, kPage, region_header, false},
                                {DiskOp::Write, 0, 320, false},  // without the magic
                                {DiskOp::Write, kPage, region_header, false},
                                {DiskOp::Write, kTrackerOffset, kPage, false},
                                {DiskOp::Sync, 0, 0, false},
                                {DiskOp::Write, 0, 320, false},  // with the magic
                                {DiskOp::Sync, 0, 0, false},
                                {DiskOp::Read, 0, 320, false},
                                {DiskOp::Read, kTrackerOffset, kPage, false},
                                {DiskOp::Read, kPage, region_header, false},
                            }));
}

TEST(NewFileTest, AnInterruptedCreationLeavesNoMagic) {
  auto disk = SimulatedDisk::create();
  // The fourth write is the second header write, so everything else was synced but no magic
  // reached the file.
  disk->fail_nth(DiskOp::Write, 4);  // the header with the magic
  auto failed = TransactionalMemory::open(disk->backend());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().get_if<DatabaseError::Storage>()->error.is<StorageError::Io>());
  const auto image = disk->durable_contents();
  ASSERT_EQ(image.size(), kNewFileLen);
  // The nine magic bytes are still zero, so a reopen sees no database.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(image[i], 0) << i;
  auto reopened = TransactionalMemory::open(SimulatedDisk::create(image)->backend());
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().to_string(), "I/O error: invalid data");
}

TEST(NewFileTest, FormatThreeOnRequest) {
  auto disk = SimulatedDisk::create();
  PageStoreOptions options;
  // Requesting format 3 at creation sets the version byte of both slots to 3.
  options.create_format3 = true;
  auto mem = open_store(disk, options);
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->file_format_version(), kFileFormatVersion3);
  EXPECT_EQ(disk->contents()[64], 3);
  EXPECT_EQ(disk->contents()[192], 3);
}

// ---- allocation ----

TEST(AllocationTest, OrdersAndFirstFitPlacement) {
  auto disk = SimulatedDisk::create();
  auto mem = open_writable(disk);
  struct Case {
    std::size_t bytes;
    PageNumber expected;
  };
  // Placement is first fit by order. A request rounds up to a power of two pages and takes the
  // lowest free block of that order, and the index counts in block-sized units, so r0.1/1 is pages
  // 2-3.
  const std::vector<Case> cases = {
      {4096, PageNumber(0, 0, 0)},      // one page
      {0, PageNumber(0, 1, 0)},         // zero bytes count as one page
      {4097, PageNumber(0, 1, 1)},      // two pages: pages 2-3
      {3 * 4096, PageNumber(0, 1, 2)},  // three pages round up to four: pages 4-7
      {4 * 4096, PageNumber(0, 2, 2)},  // splits pages 8-15
      {5 * 4096, PageNumber(0, 2, 3)},  // splits pages 16-31
  };
  auto policy = PageTrackerPolicy::track();
  for (const auto& c : cases) {
    auto page = mem->allocate(c.bytes, policy);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->page_number(), c.expected) << c.bytes;
    // The buffer is exactly the block: kPage << order bytes.
    EXPECT_EQ(page->memory().size(), kPage << c.expected.page_order) << c.bytes;
    EXPECT_TRUE(mem->uncommitted(c.expected)) << c.bytes;
  }
  // A tracking policy records one page per allocation.
  EXPECT_EQ(policy.pages().size(), cases.size());
}

TEST(AllocationDeathTest, AClosedTrackerIsFatal) {
  auto disk = SimulatedDisk::create();
  auto mem = open_writable(disk);
  auto policy = PageTrackerPolicy::track();
  policy.close();
  // Allocating through a closed tracker aborts the process with this message.
  EXPECT_DEATH((void)mem->allocate(10, policy), "Page tracker is closed");
}

// The desired answer is a byte count for the given layout and a block of the given order.
struct GrowthCase {
  std::string name;
  std::uint32_t full_regions;
  std::uint32_t trailing_pages;
  std::uint8_t order;
  std::uint64_t desired;
};

TEST(GrowthTest, DesiredSize) {
  // Data pages per full region.
  constexpr std::uint64_t e = 1u << 20;
  // Doubling 256 pages gives 512 * 4096 = 2097152. With 257 pages and an order-8 block the answer
  // is the pages plus twice the block. With two full regions and a trailing one of e - 576 pages,
  // order 8 asks for three regions' worth and order 9 for four.
  const std::vector<GrowthCase> cases = {
      {"partial region doubles", 0, 256, 0, 2097152},
      {"partial region makes room for the block", 0, 257, 8, 257 * kPage + 2 * (kPage << 8)},
      {"fill the trailing region", 2, e - 576, 8, 3 * e * kPage},
      {"fill it and add a region", 2, e - 576, 9, 4 * e * kPage},
      {"add a full region", 1, 0, 0, 2 * e * kPage},
  };
  for (const auto& c : cases) {
    std::optional<RegionLayout> trailing;
    // Trailing regions use the same 130 header pages and 4096-byte pages as the full ones; zero
    // trailing pages means no trailing region.
    if (c.trailing_pages) trailing.emplace(c.trailing_pages, 130, 4096);
    const DatabaseLayout layout(RegionLayout(1u << 20, 130, 4096), c.full_regions, trailing);
    EXPECT_EQ(TransactionalMemory::growth_desired_bytes(layout, c.order), c.desired) << c.name;
  }
}

TEST(GrowthTest, APartialRegionGrowsWhenNoBlockFits) {
  auto disk = SimulatedDisk::create();
  auto mem = open_writable(disk);
  // A 256-page block fits only at r0.0/8, below the tracker at page 256, so the file does not
  // grow.
  EXPECT_EQ(allocate(*mem, 256 * kPage), PageNumber(0, 0, 8));
  EXPECT_EQ(disk->contents().size(), kNewFileLen);
  // No order-8 block is left: the region grows to max(2G, G + 2R) = 769 pages.
  EXPECT_EQ(allocate(*mem, 256 * kPage), PageNumber(0, 2, 8));
  const auto layout = mem->layout();
  EXPECT_EQ(layout.full_region_count(), 0u);
  EXPECT_EQ(layout.trailing_region_layout()->num_pages, 769u);
  // One database header page plus 130 region header pages plus 769 data pages.
  EXPECT_EQ(disk->contents().size(), kPage + (130 + 769) * kPage);
  EXPECT_EQ(mem->header().trailing_region_data_pages(), 769u);
}

TEST(GrowthTest, AFileOfSmallRegionsGrowsByWholeRegions) {
  auto disk = SimulatedDisk::create();
  PageStoreOptions options;
  // Regions of 64 pages instead of 2^20.
  options.region_size = 64 * kPage;
  auto mem = open_writable(disk, options);
  const auto initial = mem->layout();
  ASSERT_EQ(initial.full_region_count(), 4u);  // 1 MiB + a tracker page, in 64-page regions
  ASSERT_EQ(initial.trailing_region_layout()->num_pages, 1u);
  for (int i = 0; i < 256; ++i) allocate(*mem, kPage);  // every page but the tracker's
  EXPECT_EQ(mem->layout(), initial);
  // The four full regions hold 256 data pages, all now used, and the one-page trailing region
  // holds the tracker. Growth therefore turns the trailing region into a fifth full region, and
  // the first free page is r4.1/0.
  EXPECT_EQ(allocate(*mem, kPage), PageNumber(4, 1, 0));
  EXPECT_EQ(mem->layout().full_region_count(), 5u);
  EXPECT_FALSE(mem->layout().trailing_region_layout().has_value());
  EXPECT_EQ(disk->contents().size(), mem->layout().len());
}

TEST(GrowthTest, AFailedResizeLeavesTheLayoutAndNeedsRecovery) {
  auto disk = SimulatedDisk::create();
  auto mem = open_writable(disk);
  allocate(*mem, 256 * kPage);
  // The next resize fails; the layout and file length must stay as they were.
  disk->fail_nth(DiskOp::SetLen, 1);
  auto policy = PageTrackerPolicy::ignore();
  auto failed = mem->allocate(256 * kPage, policy);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<StorageError::Io>());
  // A failed resize marks the store for recovery, and every later commit is then refused with
  // previous_io.
  EXPECT_TRUE(mem->needs_recovery());
  EXPECT_EQ(mem->layout().len(), kNewFileLen);
  EXPECT_EQ(mem->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(1), false, false).error(),
            StorageError::previous_io());
}

// ---- shrink ----

struct ShrinkCase {
  std::string name;
  std::uint32_t full_regions;
  std::uint32_t trailing_pages;
  std::uint32_t free_tail;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;  // full regions, trailing
};

TEST(ShrinkTest, ShrunkLayout) {
  // A shrink happens only when the free tail is at least half the last region, and it removes half
  // the tail rounded down: 600 of 1024 loses 300 to leave 724, and 257 of 257 leaves 129. 50 of
  // 100 leaves 75, 49 of 100 stays as it is, and one free page of one loses nothing. An entirely
  // free last region goes whole when another region remains.
  const std::vector<ShrinkCase> cases = {
      {"full last region loses half its free tail", 1, 0, 600, {{0, 724}}},
      {"a single region keeps half even when all free", 0, 257, 257, {{0, 129}}},
      {"less than half free", 0, 100, 49, std::nullopt},
      {"exactly half free", 0, 100, 50, {{0, 75}}},
      {"an entirely free trailing region goes", 1, 100, 100, {{1, 0}}},
      {"an entirely free full region goes", 2, 0, 1024, {{1, 0}}},
      {"nothing free", 0, 100, 0, std::nullopt},
      {"one page, one free", 0, 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<RegionLayout> trailing;
    // Here full regions have 1024 pages, and full and trailing regions both have 2 header pages.
    if (c.trailing_pages) trailing.emplace(c.trailing_pages, 2, 4096);
    const DatabaseLayout layout(RegionLayout(1024, 2, 4096), c.full_regions, trailing);
    const auto shrunk = TransactionalMemory::shrunk_layout(layout, c.free_tail);
    ASSERT_EQ(shrunk.has_value(), c.expected.has_value()) << c.name;
    if (!shrunk) continue;
    EXPECT_EQ(shrunk->full_region_count(), c.expected->first) << c.name;
    const auto& t = shrunk->trailing_region_layout();
    EXPECT_EQ(t ? t->num_pages : 0, c.expected->second) << c.name;
  }
}

TEST(ShrinkTest, ACommitShrinksAFreeTail) {
  auto disk = SimulatedDisk::create();
  auto mem = open_writable(disk);
  allocate(*mem, 256 * kPage);
  const PageNumber second = allocate(*mem, 256 * kPage);  // grows the region to 769 pages
  auto policy = PageTrackerPolicy::ignore();
  // The second block was never committed, so it is freed at once.
  ASSERT_TRUE(mem->free_if_uncommitted(second, policy));
  // Pages 257-768 are free: 512 >= 769 / 2, so the region loses 256 of them.
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(1), false, false).has_value());
  EXPECT_EQ(mem->layout().trailing_region_layout()->num_pages, 513u);
  // One header page plus 130 region header pages plus the 513 remaining data pages.
  EXPECT_EQ(disk->contents().size(), kPage + (130 + 513) * kPage);
  EXPECT_EQ(disk->durable_contents().size(), kPage + (130 + 769) * kPage);  // not yet synced
  // The next allocation of that size fits again after growing.
  EXPECT_EQ(allocate(*mem, 256 * kPage), PageNumber(0, 2, 8));
}

// ---- commits ----

TEST(CommitTest, FlipsTheSlotsWithAndWithoutTwoPhaseCommit) {
  // Runs once with a single header write and once with two-phase commit.
  for (const bool two_phase : {false, true}) {
    auto disk = SimulatedDisk::create();
    auto mem = open_writable(disk);
    const PageNumber page = allocate(*mem, kPage, 0x5A);
    ASSERT_TRUE(mem->uncommitted(page));
    disk->clear_events();
    ASSERT_TRUE(
        mem->commit(root_at(page, 3), std::nullopt, root_at(page, 9), TransactionId(1), false, two_phase).has_value());
    const auto events = disk->events();
    // Two-phase commit takes two syncs and two header writes, the plain commit one of each.
    EXPECT_EQ(count(events, DiskOp::Sync, 0), two_phase ? 2u : 1u) << two_phase;
    EXPECT_EQ(count(events, DiskOp::Write, 0), two_phase ? 2u : 1u) << two_phase;
    EXPECT_FALSE(mem->uncommitted(page));
    // The commit fills the non-primary slot and makes it primary: slot 1 here, and the second
    // commit flips back to slot 0.
    EXPECT_EQ(mem->header().primary_slot_index(), 1);
    EXPECT_EQ(mem->get_data_root(), root_at(page, 3));
    EXPECT_EQ(mem->get_system_root(), std::nullopt);
    // The freed root is kept like the data root, while the system root passed as nullopt stays
    // absent.
    EXPECT_EQ(mem->get_freed_root(), root_at(page, 9));
    EXPECT_EQ(mem->get_last_committed_transaction_id(), TransactionId(1));
    EXPECT_EQ(mem->used_two_phase_commit(), two_phase);

    const auto durable = disk->durable_contents();
    // In the flag byte, 0x01 means slot 1 is primary, 0x02 means in use and 0x04 means the last
    // commit was two-phase.
    EXPECT_EQ(durable[9], 0x01 | 0x02 | (two_phase ? 0x04 : 0)) << two_phase;
    auto parsed = DatabaseHeader::from_bytes(durable);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->first.primary_slot().data_root, root_at(page, 3));
    // The other slot still holds the new file's transaction 0.
    EXPECT_EQ(parsed->first.secondary_slot().transaction_id, TransactionId(0));
    const auto range = page.address_range(kPage, (130 + (1u << 20)) * kPage, 130 * kPage);
    // The page's bytes are durable too, not only the header.
    EXPECT_EQ(durable[range.offset], 0x5A);

    // Passing no roots leaves them absent, so the data root reads back as nullopt.
    ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(2), false, two_phase).has_value());
    EXPECT_EQ(mem->header().primary_slot_index(), 0);
    EXPECT_EQ(mem->get_data_root(), std::nullopt);
  }
}

// A crash between the two header writes of a two-phase commit leaves a new, sound slot that is
// not primary: the open takes it when the previous commit was not two-phase (the slot with the
// higher id wins) and keeps the old commit when it was.
TEST(CommitTest, ACrashInsideATwoPhaseCommitOpensAtADurableCommit) {
  for (const bool first_two_phase : {false, true}) {
    auto disk = SimulatedDisk::create();
    auto mem = open_writable(disk);
    const PageNumber a = allocate(*mem, kPage, 0xA1);
    ASSERT_TRUE(
        mem->commit(root_at(a), std::nullopt, std::nullopt, TransactionId(1), false, first_two_phase).has_value());
    const PageNumber b = allocate(*mem, kPage, 0xB2);
    disk->fail_nth(DiskOp::Sync, 2);  // the flush after the flipped header
    auto failed = mem->commit(root_at(b), std::nullopt, std::nullopt, TransactionId(2), false, true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(mem->needs_recovery());
    EXPECT_EQ(mem->get_data_root(), root_at(a));  // reads still see the previous commit

    // Power loss: the flipped header never reached the disk, or reached it whole.
    const std::vector<std::vector<std::uint8_t>> images = {
        disk->power_loss(), disk->power_loss([](const testing::PendingChunk& c) { return c.offset == 0; })};
    for (std::size_t i = 0; i < images.size(); ++i) {
      auto reopened = open_store(SimulatedDisk::create(images[i]));
      ASSERT_TRUE(reopened);
      // The in-use flag was never cleared, so both reopens need recovery.
      EXPECT_TRUE(reopened->needs_recovery());
      const bool newer = i == 1 || !first_two_phase;
      EXPECT_EQ(reopened->get_last_committed_transaction_id(), TransactionId(newer ? 2 : 1))
          << "first two-phase " << first_two_phase << ", image " << i;
      EXPECT_EQ(reopened->get_data_root(), root_at(newer ? b : a));
    }
  }
}

// A failed sync leaves the store failed. Later commits and reads return previous_io without
// touching the disk, and the close writes nothing, leaving the in-use flag set for the next open.
TEST(CommitTest, AFailedSyncIsStickyAndTheCloseWritesNothing) {
  auto disk = SimulatedDisk::create();
  auto mem = open_writable(disk);
  const PageNumber page = allocate(*mem, kPage, 0x11);
  disk->fail_nth(DiskOp::Sync, 1);
  auto failed = mem->commit(root_at(page), std::nullopt, std::nullopt, TransactionId(1), false, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "I/O error: Input/output error (os error 5)");
  EXPECT_TRUE(mem->needs_recovery());
  EXPECT_TRUE(mem->storage_failure());
  // The failed commit took no effect: there is no data root and the page stays uncommitted.
  EXPECT_EQ(mem->get_data_root(), std::nullopt);
  EXPECT_TRUE(mem->uncommitted(page));

  // Clearing the faults does not revive the store.
  disk->clear_faults();
  disk->clear_events();
  EXPECT_EQ(mem->commit(root_at(page), std::nullopt, std::nullopt, TransactionId(1), false, false).error(),
            StorageError::previous_io());
  EXPECT_EQ(mem->get_page_extended(PageNumber(0, 100, 0), PageHint::Clean).error(), StorageError::previous_io());
  EXPECT_TRUE(disk->events().empty());

  mem.reset();  // the clean close is skipped
  EXPECT_TRUE(disk->events().empty());
  EXPECT_EQ(disk->contents()[9] & 0x02, 0x02);  // still marked in use
}

// ---- reads ----

TEST(ReadTest, WriteBufferThenReadCacheThenFile) {
  auto disk = SimulatedDisk::create();
  auto mem = open_writable(disk);
  const PageNumber page = allocate(*mem, kPage, 0x42);
  disk->clear_events();
  auto dirty = mem->get_page(page);
  ASSERT_TRUE(dirty.has_value());
  EXPECT_EQ(dirty->memory()[0], 0x42);
  EXPECT_EQ(dirty->page_number(), page);
  ASSERT_TRUE(mem->commit(root_at(page), std::nullopt, std::nullopt, TransactionId(1), false, false).has_value());
  disk->clear_events();
  for (int i = 0; i < 2; ++i) {
    auto clean = mem->get_page_extended(page, PageHint::Clean);
    ASSERT_TRUE(clean.has_value());
    EXPECT_EQ(clean->memory()[4095], 0x42);
  }
  EXPECT_EQ(reads(*disk), 0u);  // the flush left it in the read cache
  mem->storage().invalidate_cache_all();
  ASSERT_TRUE(mem->get_page_extended(page, PageHint::Clean).has_value());
  ASSERT_TRUE(mem->get_page_extended(page, PageHint::Clean).has_value());
  // Two reads after invalidation cost one disk read, because the first puts the page back in the
  // cache.
  EXPECT_EQ(reads(*disk), 1u);
}

// get_page_mut returns the whole two-page block, and its writes show through get_page once the
// mutable handle is gone.
TEST(ReadTest, GetPageMutKeepsTheBytes) {
  auto disk = SimulatedDisk::create();
  auto mem = open_writable(disk);
  const PageNumber page = allocate(*mem, 2 * kPage, 0x24);
  {
    auto mut = mem->get_page_mut(page);
    ASSERT_TRUE(mut.has_value());
    EXPECT_EQ(mut->memory().size(), 2 * kPage);
    EXPECT_EQ(mut->memory()[8191], 0x24);
    mut->memory_mut()[0] = 0x99;
  }
  EXPECT_EQ(mem->get_page(page)->memory()[0], 0x99);
}

TEST(ReadTest, PageNumbersOutsideTheFileAreCorrupted) {
  auto disk = SimulatedDisk::create();
  auto mem = open_writable(disk);
  disk->clear_events();
  const std::vector<PageNumber> outside = {
      PageNumber(1, 0, 0),    // no such region
      PageNumber(0, 257, 0),  // past the region's 257 pages
      PageNumber(0, 128, 1),  // pages 256-257
      PageNumber(0, 0, 9),    // 512 pages
      PageNumber::from_le(21ull << 59),
      PageNumber::from_le(~0ull),
  };
  // Both the read and the mutable access refuse each of these pages as corruption.
  for (const PageNumber& p : outside) {
    auto read = mem->get_page_extended(p, PageHint::Clean);
    ASSERT_FALSE(read.has_value()) << p.to_string();
    EXPECT_TRUE(read.error().is<StorageError::Corrupted>()) << p.to_string();
    EXPECT_TRUE(mem->get_page_mut(p).error().is<StorageError::Corrupted>()) << p.to_string();
  }
  EXPECT_EQ(mem->get_page_extended(PageNumber(1, 0, 0), PageHint::None).error().to_string(),
            "DB corrupted: page r1.0/0 lies outside the file");
  // Bounds are checked before any disk access, and corruption does not set the sticky storage
  // failure.
  EXPECT_TRUE(disk->events().empty());
  EXPECT_FALSE(mem->storage_failure());
}

// ---- freeing ----

TEST(FreeTest, OnlyUncommittedPagesAreFreedAtOnce) {
  auto disk = SimulatedDisk::create();
  auto mem = open_writable(disk);
  auto policy = PageTrackerPolicy::track();
  auto committed = mem->allocate(kPage, policy);
  ASSERT_TRUE(committed.has_value());
  const PageNumber c = committed->page_number();
  // Replacing the optional with an error drops the page handle before the commit.
  committed = std::unexpected(StorageError::previous_io());
  ASSERT_TRUE(mem->commit(root_at(c), std::nullopt, std::nullopt, TransactionId(1), false, false).has_value());

  // A committed page cannot be freed at once; it stays allocated and stays in the policy.
  EXPECT_FALSE(mem->free_if_uncommitted(c, policy));
  EXPECT_EQ(policy.pages().count(c), 1u);
  EXPECT_NE(allocate(*mem, kPage), c);  // still allocated
  EXPECT_TRUE(mem->get_page_extended(c, PageHint::Clean).has_value());

  // An uncommitted page with a pending write: freed, and its bytes never reach the file.
  auto fresh = mem->allocate(kPage, policy);
  ASSERT_TRUE(fresh.has_value());
  const PageNumber f = fresh->page_number();
  std::fill(fresh->memory_mut().begin(), fresh->memory_mut().end(), 0xCD);
  // Drops the handle, leaving only the pending write.
  fresh = std::unexpected(StorageError::previous_io());
  EXPECT_TRUE(mem->free_if_uncommitted(f, policy));
  EXPECT_FALSE(mem->uncommitted(f));
  EXPECT_EQ(policy.pages().count(f), 0u);
  ASSERT_TRUE(mem->commit(root_at(c), std::nullopt, std::nullopt, TransactionId(2), false, false).has_value());
  const auto range = f.address_range(kPage, (130 + (1u << 20)) * kPage, 130 * kPage);
  // The freed page's pending write was discarded, so the file still holds zero there.
  EXPECT_EQ(disk->contents()[range.offset], 0);
  EXPECT_EQ(allocate(*mem, kPage), f);  // first fit finds it again
}

// Freeing a committed page drops it from the read cache, and the allocator hands it out again at
// once.
TEST(FreeTest, FreeReturnsACommittedPage) {
  auto disk = SimulatedDisk::create();
  auto mem = open_writable(disk);
  const PageNumber page = allocate(*mem, kPage);
  ASSERT_TRUE(mem->commit(root_at(page), std::nullopt, std::nullopt, TransactionId(1), false, false).has_value());
  ASSERT_TRUE(mem->get_page_extended(page, PageHint::Clean).has_value());
  auto policy = PageTrackerPolicy::ignore();
  mem->free(page, policy);
  EXPECT_FALSE(
      mem->storage().read_cache_contains(page.address_range(kPage, (130 + (1u << 20)) * kPage, 130 * kPage).offset));
  // The freed page is again the lowest free page.
  EXPECT_EQ(allocate(*mem, kPage), page);
}

// ---- close, reopen, recovery ----

TEST(ReopenTest, ACleanCloseClearsTheInUseFlagAndKeepsTheAllocators) {
  auto disk = SimulatedDisk::create();
  PageNumber a, b;
  {
    auto mem = open_writable(disk);
    // a takes r0.0/0, and the three pages of b round up to an order-2 block at r0.1/2, pages 4-7.
    a = allocate(*mem, kPage, 1);
    b = allocate(*mem, 3 * kPage, 2);
    ASSERT_TRUE(mem->commit(root_at(a), root_at(b), std::nullopt, TransactionId(7), false, false).has_value());
  }
  EXPECT_EQ(disk->durable_contents()[9], 0x01);  // slot 1 primary, not in use
  auto mem = open_store(disk);
  ASSERT_TRUE(mem);
  EXPECT_FALSE(mem->needs_recovery());
  EXPECT_EQ(mem->get_last_committed_transaction_id(), TransactionId(7));
  EXPECT_EQ(mem->get_data_root(), root_at(a));
  EXPECT_EQ(mem->get_system_root(), root_at(b));
  EXPECT_EQ(mem->region_tracker_page(), PageNumber(0, 256, 0));
  // Committed pages stay allocated across the close.
  const PageNumber next = allocate(*mem, kPage);
  EXPECT_NE(next, a);
  // Page 1 is the lowest free page. The next order-2 block is r0.2/2, pages 8-11, because b still
  // holds pages 4-7.
  EXPECT_EQ(next, PageNumber(0, 1, 0));
  EXPECT_EQ(allocate(*mem, 4 * kPage), PageNumber(0, 2, 2));
}

TEST(ReopenTest, AnUncleanFileIsRecoveredAndRepaired) {
  auto disk = SimulatedDisk::create();
  auto live = open_writable(disk);
  const PageNumber a = allocate(*live, kPage, 1);
  const PageNumber b = allocate(*live, 2 * kPage, 2);
  ASSERT_TRUE(live->commit(root_at(a), std::nullopt, std::nullopt, TransactionId(3), false, false).has_value());
  // A power loss after the synced commit: the commit survives, but the in-use flag stays set.
  auto crashed = SimulatedDisk::create(disk->power_loss());

  auto mem = open_store(crashed);
  ASSERT_TRUE(mem);
  EXPECT_TRUE(mem->needs_recovery());
  EXPECT_TRUE(mem->header().recovery_required());
  EXPECT_EQ(mem->get_data_root(), root_at(a));
  // While recovery is needed, every commit is refused with previous_io.
  EXPECT_EQ(mem->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(4), false, true).error(),
            StorageError::previous_io());

  // What a repair does: mark every reachable page, then end the repair.
  mem->mark_page_allocated(a);
  mem->mark_page_allocated(b);
  ASSERT_TRUE(mem->end_repair().has_value());
  EXPECT_FALSE(mem->needs_recovery());
  EXPECT_NE(crashed->durable_contents()[9] & 0x02, 0) << "in use until the open (or the close) ends";
  // New allocations avoid the marked pages and the tracker page.
  const PageNumber next = allocate(*mem, kPage);
  EXPECT_NE(next, a);
  EXPECT_EQ(next.region, 0u);
  EXPECT_NE(next, mem->region_tracker_page());
  mem.reset();

  // The close after the repair was clean, so the reopen needs no recovery.
  auto reopened = open_store(crashed);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->needs_recovery());
}

TEST(ReopenTest, SavedAllocatorStateIsLoadedOrRefused) {
  auto disk = SimulatedDisk::create();
  auto live = open_writable(disk);
  // Five blocks, of orders 0, 1, 2, 0 and 1.
  for (int i = 0; i < 5; ++i) allocate(*live, kPage << (i % 3));
  ASSERT_TRUE(live->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(1), false, true).has_value());
  // Saved as the quick-repair commit saves it: with the region-tracker page shown free.
  const PageNumber tracker = live->region_tracker_page();
  auto ignore = PageTrackerPolicy::ignore();
  live->free(tracker, ignore);
  // One region with an allocator image of 529312 bytes, plus the tracker image.
  const auto lengths = live->allocator_state_lengths();
  EXPECT_EQ(lengths.region_count, 1u);
  EXPECT_EQ(lengths.region_image_lengths, std::vector<std::size_t>{529312});
  EXPECT_EQ(lengths.region_tracker_image_length, 3284u);
  const std::vector<std::vector<std::uint8_t>> regions = {live->region_allocator_image(0)};
  const auto tracker_image = live->region_tracker_image();
  // Marks the tracker allocated again, so the next allocation here shows what a loaded state
  // should yield.
  live->mark_page_allocated(tracker);
  const PageNumber expected_next = allocate(*live, kPage);
  // The image as written, unsynced bytes included, still marked in use, so each open below needs
  // recovery.
  auto image = disk->contents();

  {
    auto mem = open_store(SimulatedDisk::create(image));
    ASSERT_TRUE(mem->needs_recovery());
    auto bad = regions;
    // A region image with a changed first byte, and then a tracker image of eight zero bytes, are
    // each refused as corruption and leave recovery needed.
    bad[0][0] = 25;
    EXPECT_TRUE(mem->load_allocator_state(bad, tracker_image).error().is<StorageError::Corrupted>());
    EXPECT_TRUE(
        mem->load_allocator_state(regions, std::vector<std::uint8_t>(8, 0)).error().is<StorageError::Corrupted>());
    EXPECT_TRUE(mem->needs_recovery());
  }
  auto mem = open_store(SimulatedDisk::create(image));
  // A sound state ends recovery without a repair; the tracker page and the next allocation match
  // the live store.
  ASSERT_TRUE(mem->load_allocator_state(regions, tracker_image).has_value());
  EXPECT_FALSE(mem->needs_recovery());
  EXPECT_FALSE(mem->header().recovery_required());
  EXPECT_EQ(mem->region_tracker_page(), tracker);
  EXPECT_EQ(allocate(*mem, kPage), expected_next);
}

// ---- files the open refuses ----

struct BadFileCase {
  std::string name;
  std::vector<std::uint8_t> image;
  std::string error;
};

// Returns a copy of the image with bytes overwritten from offset.
std::vector<std::uint8_t> edited(std::vector<std::uint8_t> image, std::size_t offset, std::vector<std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  return image;
}

// The four little-endian bytes of v.
std::vector<std::uint8_t> le32(std::uint32_t v) {
  std::vector<std::uint8_t> b(4);
  util::store_le32(b.data(), v);
  return b;
}

TEST(OpenTest, RefusesDamagedFilesWithoutWritingToThem) {
  const auto clean = clean_file_image();
  // Marked in use without two-phase commit, plus 100 stray bytes so that the length is not a whole
  // number of pages.
  auto unclean_odd = edited(clean, 9, {0x02});  // in use, without two-phase commit
  unclean_odd.resize(clean.size() + 100);
  // One byte is damaged inside each slot's checksummed 112 bytes: byte 100 lies in the slot at 64,
  // byte 230 in the slot at 192.
  auto both_bad = edited(edited(clean, 9, {0x02}), 100, {0xEE});
  both_bad = edited(both_bad, 230, {0xEE});
  const auto tracker_at = static_cast<std::size_t>(kTrackerOffset);
  // Page 0 holding a sound tracker image, but free in the allocator.
  auto tracker_on_free_page = edited(clean, 32, {0, 0, 0, 0, 0, 0, 0, 0});
  std::copy(clean.begin() + tracker_at, clean.begin() + tracker_at + kPage,
            tracker_on_free_page.begin() + kPage + 130 * kPage);

  const std::vector<BadFileCase> cases = {
      {"five bytes", {'h', 'e', 'l', 'l', 'o'}, "I/O error: invalid data"},
      {"eight magic bytes", {0x70, 0x65, 0x6C, 0x6D, 0x1A, 0x0A, 0xA9, 0x0D}, "I/O error: invalid data"},
      {"another file", std::vector<std::uint8_t>(8192, 'x'), "I/O error: invalid data"},
      {"page size", edited(clean, 12, le32(8192)), "DB corrupted: page size 8192 differs from the configured 4096"},
      {"no data pages per region", edited(clean, 20, le32(0)), "DB corrupted: impossible geometry"},
      {"huge region count", edited(clean, 24, le32(0xFFFFFFFF)), "DB corrupted: impossible geometry"},
      {"not whole pages", unclean_odd, "DB corrupted: file of"},
      {"region header version", edited(clean, kPage, {2}), "DB corrupted: region header version 2"},
      {"allocator image length", edited(clean, kPage + 4, le32(0xFFFFFF)), "DB corrupted: region"},
      {"allocator image bytes", edited(clean, kPage + 8, {30}), "DB corrupted: malformed"},
      {"tracker orders", edited(clean, tracker_at, le32(7)), "DB corrupted: malformed region tracker"},
      {"tracker page outside", edited(clean, 32, {0, 0, 0x30, 0, 0, 0, 0, 0}),
       "DB corrupted: region tracker page r3.0/0 lies outside the file"},
      {"tracker page free", tracker_on_free_page, "DB corrupted: region tracker page r0.0/0 is not allocated"},
      {"version 1", edited(clean, 64, {1}),
       "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {"unknown version", edited(clean, 192, {9}), "DB corrupted: Expected file format version <= 3, found 9"},
      {"both slots damaged", both_bad, "DB corrupted: Both commit slots are corrupted"},
      {"damaged primary after two-phase commit", edited(edited(clean, 9, {0x06}), 100, {0xEE}),
       "DB corrupted: Primary is corrupted despite 2-phase commit"},
  };
  for (const auto& c : cases) {
    auto disk = SimulatedDisk::create(c.image);
    auto opened = TransactionalMemory::open(disk->backend());
    ASSERT_FALSE(opened.has_value()) << c.name;
    // Only the start of each message is fixed, so a case can name just its prefix.
    EXPECT_EQ(opened.error().to_string().substr(0, c.error.size()), c.error)
        << c.name << ": " << opened.error().to_string();
    // A refused file is left byte for byte as it was, with no write issued.
    EXPECT_EQ(disk->contents(), c.image) << c.name;
    EXPECT_EQ(disk->calls(DiskOp::Write), 0u) << c.name;
  }
}

// A zero-length file gets the full new-file layout.
TEST(OpenTest, AnEmptyExistingFileIsInitialised) {
  auto disk = SimulatedDisk::create();
  ASSERT_TRUE(open_store(disk));
  EXPECT_EQ(disk->contents().size(), kNewFileLen);
}

TEST(OpenTest, ACleanFlagWithAWrongLengthIsTreatedAsUnclean) {
  // The image is one page longer or shorter than the header's layout, though it is marked clean.
  for (const std::int64_t pages : {1, -1}) {  // one data page more or less in the trailing region
    auto image = clean_file_image();
    image.resize(image.size() + pages * kPage);
    auto disk = SimulatedDisk::create(image);
    auto mem = open_store(disk);
    ASSERT_TRUE(mem) << pages;
    EXPECT_TRUE(mem->needs_recovery());
    EXPECT_TRUE(mem->header().recovery_required());
    // The trailing region follows the file length: 257 pages plus or minus one.
    EXPECT_EQ(mem->layout().trailing_region_layout()->num_pages, 257u + pages);
    EXPECT_EQ(disk->calls(DiskOp::Write), 0u) << "nothing is written before the open has settled the file";
  }
}

// ---- concurrency ----

// Readers on several threads follow the committed root while the writer allocates, commits and
// grows the file; a read cache of a few pages keeps evictions and reloads going. Every page a
// reader sees is whole and from a finished commit.
TEST(ConcurrencyTest, ReadersSeeWholeCommittedPagesWhileTheWriterCommits) {
  auto disk = SimulatedDisk::create();
  PageStoreOptions options;
  options.read_cache_bytes = 8 * kPage;
  options.write_buffer_bytes = 4 * kPage;
  auto mem = open_writable(disk, options);
  std::atomic<int> committed{0};
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> torn{0};
  std::atomic<int> stale{0};
  std::atomic<long> seen{0};

  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The floor is read before the root, and commit g finishes before committed is set to g,
        // so any root read afterwards comes from commit floor or a newer one.
        const int floor = committed.load();
        const auto root = mem->get_data_root();
        if (!root) continue;
        auto page = mem->get_page_extended(root->root, PageHint::Clean);
        if (!page) {
          ++bad;
          continue;
        }
        const auto bytes = page->memory();
        const std::uint8_t generation = bytes[0];
        const bool whole = std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == generation; });
        if (!whole) ++torn;
        // Generation 0 would be bytes no commit wrote; a generation below floor would be a root
        // older than one already committed.
        if (generation == 0 || generation < floor) ++stale;
        ++seen;
      }
    });
  }
  for (int g = 1; g <= 250; ++g) {
    // Orders cycle 0, 1, 2, and the fill byte is g, at most 250 so it fits in a byte.
    const PageNumber page = allocate(*mem, kPage << (g % 3), static_cast<std::uint8_t>(g));
    ASSERT_TRUE(mem->commit(root_at(page), std::nullopt, std::nullopt, TransactionId(g), false, false).has_value());
    committed.store(g);
  }
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GT(seen.load(), 0);
  // Nothing is freed, so 250 blocks of up to four pages outgrow the 256 data pages of the new
  // file.
  EXPECT_GT(mem->layout().len(), kNewFileLen);  // the file grew meanwhile
}

}  // namespace
}  // namespace pelm
