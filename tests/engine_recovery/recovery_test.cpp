// The open of a file left in use, on the in-memory disk: which commit slot it trusts, the repair's
// progress reports, the allocator state it rebuilds or restores, what it writes and when it
// refuses a file (leaving it as it was).
#include <set>

#include "allocator_state.h"
#include "page_store/buddy_allocator.h"
#include "recovery_fixture.h"
#include "util/le.h"

namespace pelm::test {
namespace {

constexpr std::size_t kFlags = 9;
constexpr std::uint8_t kPrimaryBit = 1, kInUseBit = 2, kTwoPhaseBit = 4;
constexpr std::size_t kSlotOffset[2] = {64, 192};

std::uint64_t slot_id(const Bytes& image, int slot) { return util::load_le64(image.data() + kSlotOffset[slot] + 104); }
int primary_slot(const Bytes& image) { return image[kFlags] & kPrimaryBit; }

void put(const Database& db, std::string_view key, std::string_view value, std::string_view table = "alpha") {
  Txn txn;
  txn.ops.push_back(Op{Op::Kind::Put, std::string(table), std::string(key), std::string(value)});
  auto done = run(db, txn);
  ASSERT_TRUE(done) << done.error();
}

std::optional<std::string> get(const Database& db, std::string_view key) {
  auto r = db.begin_read();
  auto t = r->open_table<Text, Text>("alpha");
  if (!t) return std::nullopt;
  return *t->get(key);
}

// Every block the page store's allocators hold as allocated.
std::set<PageNumber> allocated_blocks(const TransactionalMemory& mem) {
  std::set<PageNumber> blocks;
  for (std::uint32_t region = 0; region < mem.layout().num_regions(); ++region) {
    auto allocator = BuddyAllocator::from_bytes(mem.region_allocator_image(region));
    EXPECT_TRUE(allocator);
    for (std::uint8_t order = 0; order <= allocator->max_order(); ++order) {
      for (std::uint32_t index = 0; (std::uint64_t{index} + 1) << order <= allocator->len(); ++index) {
        if (allocator->is_allocated(index, order)) blocks.emplace(region, index, order);
      }
    }
  }
  return blocks;
}

// What a repair of `image` rebuilds: with the two-phase flag cleared the saved state is ignored.
std::set<PageNumber> repaired_blocks(const Builder& builder, Bytes image) {
  image[kFlags] &= static_cast<std::uint8_t>(~kTwoPhaseBit);
  auto db = builder.create_with_backend(SimulatedDisk::create(std::move(image))->backend());
  EXPECT_TRUE(db) << db.error();
  return db ? allocated_blocks(*detail::Access::mem(*db)) : std::set<PageNumber>{};
}

// A disk that records its image at each data sync: `durable[i]` is what was durable when sync i
// began, `pending[i]` what a power cut that kept every write would leave.
struct RecordingDisk {
  std::shared_ptr<SimulatedDisk> disk = SimulatedDisk::create();
  std::vector<Bytes> durable;
  std::vector<std::vector<PendingChunk>> chunks;
  std::vector<Bytes> header_only;  // only the header write of the pending ones kept

  Opener open() {
    return [this](const Builder& b) {
      return b.create_with_backend(std::make_unique<SyncObservingBackend>(disk, [this](SimulatedDisk& d) {
        durable.push_back(d.durable_contents());
        chunks.push_back(d.pending_chunks());
        header_only.push_back(
            d.power_loss([](const PendingChunk& c) { return c.op == DiskOp::Write && c.offset == 0; }));
      }));
    };
  }
  std::size_t syncs() const { return durable.size(); }
};

std::vector<double> progress_of(const Opener& open, std::expected<Database, DatabaseError>* out = nullptr) {
  std::vector<double> seen;
  Builder builder;
  builder.repair_callback = [&](RepairProgress& p) { seen.push_back(p.progress()); };
  auto db = open(builder);
  if (out) *out = std::move(db);
  return seen;
}

// Two commits a=1 then a=2; `torn` is the image of a power cut during the second commit's sync
// that kept the new header but none of its pages.
struct TornCommit {
  Bytes before;  // durable when the second commit's sync began: holds a=1
  Bytes torn;
};

TornCommit torn_second_commit() {
  RecordingDisk rec;
  auto db = rec.open()(Builder{});
  EXPECT_TRUE(db);
  put(*db, "a", "1");
  const std::size_t at = rec.syncs();
  put(*db, "a", "2");
  EXPECT_EQ(rec.syncs(), at + 1) << "an ordinary commit syncs once";
  return TornCommit{rec.durable[at], rec.header_only[at]};
}

// ---- the slot to trust ----

TEST(RecoveryTest, ATornCommitFallsBackToThePreviousOneWithEveryProgressReport) {
  const TornCommit c = torn_second_commit();
  auto disk = SimulatedDisk::create(c.torn);
  std::expected<Database, DatabaseError> db = std::unexpected(DatabaseError::RepairAborted{});
  EXPECT_EQ(progress_of(opener(disk), &db), (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(get(*db, "a"), "1");
  put(*db, "b", "3");
  EXPECT_EQ(get(*db, "b"), "3");
}

TEST(RecoveryTest, ASoundSecondarySlotWithAHigherIdIsTrustedAfterAnOrdinaryCommit) {
  auto live = SimulatedDisk::create();
  auto open_db = Builder{}.create_with_backend(live->backend());
  ASSERT_TRUE(open_db);
  put(*open_db, "a", "1");
  put(*open_db, "a", "2");
  // Both commits durable, the file in use, the primary bit pointing back at the older slot.
  Bytes image = live->durable_contents();
  const int newer = slot_id(image, 0) > slot_id(image, 1) ? 0 : 1;
  ASSERT_EQ(image[kFlags], newer | kInUseBit);
  image[kFlags] = static_cast<std::uint8_t>((1 - newer) | kInUseBit);
  auto disk = SimulatedDisk::create(image);
  std::expected<Database, DatabaseError> db = std::unexpected(DatabaseError::RepairAborted{});
  EXPECT_EQ(progress_of(opener(disk), &db), (std::vector<double>{0.0, 0.6, 0.9}));
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(get(*db, "a"), "2");
}

// Files an open refuses; each must be left byte for byte as it was.
TEST(RecoveryTest, RefusedFilesAreLeftAsTheyWere) {
  const TornCommit c = torn_second_commit();
  Bytes two_phase = c.torn;
  two_phase[kFlags] |= kTwoPhaseBit;
  Bytes secondary_damaged = c.torn;
  secondary_damaged[kSlotOffset[1 - primary_slot(c.torn)] + 120] ^= 0xFF;  // its checksum
  Bytes primary_slot_damaged = c.torn;
  primary_slot_damaged[kSlotOffset[primary_slot(c.torn)] + 120] ^= 0xFF;
  primary_slot_damaged[kFlags] |= kTwoPhaseBit;

  struct Case {
    const char* name;
    Bytes image;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"trees of the primary broken after a two-phase commit", two_phase,
       "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {"no fallback to a slot that failed its own checksum", secondary_damaged,
       "DB corrupted: Failed to repair database. All roots are corrupted"},
      {"primary slot damaged after a two-phase commit", primary_slot_damaged,
       "DB corrupted: Primary is corrupted despite 2-phase commit"},
  };
  for (const Case& k : cases) {
    auto disk = SimulatedDisk::create(k.image);
    auto db = Builder{}.create_with_backend(disk->backend());
    ASSERT_FALSE(db) << k.name;
    EXPECT_EQ(db.error().to_string(), k.error) << k.name;
    EXPECT_EQ(disk->calls(DiskOp::Write), 0u) << k.name;
    EXPECT_EQ(disk->contents(), k.image) << k.name;
  }
}

// A clean file is refused only by the open's own transaction, after its allocator pages were
// read and with no recovery pending: the half-built database must not run the clean close.
TEST(RecoveryTest, AFileRefusedByTheOpensOwnTransactionIsLeftAsItWas) {
  auto origin = SimulatedDisk::create();
  {
    auto db = Builder{}.create_with_backend(origin->backend());
    ASSERT_TRUE(db);
    put(*db, "a", "1");
  }
  Bytes image = origin->contents();
  std::uint64_t system_root_offset = 0;
  {
    // The close's commit moved the system root; a reopen of a copy finds where.
    auto db = Builder{}.create_with_backend(SimulatedDisk::create(image)->backend());
    ASSERT_TRUE(db);
    const auto& mem = detail::Access::mem(*db);
    const auto layout = mem->layout();
    system_root_offset = mem->get_system_root()
                             ->root
                             .address_range(layout.page_size(), layout.full_region_layout().len(),
                                            layout.full_region_layout().data_section_offset())
                             .offset;
  }
  ASSERT_EQ(image[kFlags] & kInUseBit, 0);
  // The system catalog's root page of the last commit: not a page of any kind.
  std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(system_root_offset), 64, std::uint8_t{0xEE});
  auto disk = SimulatedDisk::create(image);
  auto db = Builder{}.create_with_backend(disk->backend());
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().to_string().starts_with("DB corrupted:")) << db.error();
  EXPECT_EQ(disk->calls(DiskOp::Write), 0u);
  EXPECT_EQ(disk->contents(), image);
}

TEST(RecoveryTest, AnAbortedRepairFailsTheOpenAtEachReportAndWritesNothing) {
  const TornCommit c = torn_second_commit();
  for (const double abort_at : {0.0, 0.3, 0.6, 0.9}) {
    auto disk = SimulatedDisk::create(c.torn);
    Builder builder;
    builder.repair_callback = [&](RepairProgress& p) {
      if (p.progress() == abort_at) p.abort();
    };
    auto db = builder.create_with_backend(disk->backend());
    ASSERT_FALSE(db) << abort_at;
    EXPECT_EQ(db.error().to_string(), "Database repair aborted.");
    EXPECT_EQ(disk->calls(DiskOp::Write), 0u) << abort_at;
    EXPECT_EQ(disk->contents(), c.torn);
  }
}

// ---- what a repair rebuilds and writes ----

TEST(RecoveryTest, ARepairRebuildsExactlyTheAllocationsOfTheLastCommit) {
  RecordingDisk rec;
  auto db = rec.open()(Builder{});
  ASSERT_TRUE(db);
  Workload workload(5);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(run(*db, workload.next()));
  // The pages of the last commit, the pages its freed tree still lists and the region-tracker page.
  const auto committed = allocated_blocks(*detail::Access::mem(*db));
  const auto committed_id = detail::Access::mem(*db)->get_last_committed_transaction_id();
  // A transaction that writes pages (all reach the disk) but never commits.
  auto w = db->begin_write();
  {
    auto t = w->open_table<Text, Text>("alpha");
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(t->insert(fmt::format("u{}", i), std::string(500, 'u')));
  }
  ASSERT_TRUE(detail::Access::mem(*db)->storage().flush_write_buffer());
  const Bytes crashed = rec.disk->contents();
  w->abort();

  auto disk = SimulatedDisk::create(crashed);
  std::expected<Database, DatabaseError> reopened = std::unexpected(DatabaseError::RepairAborted{});
  EXPECT_EQ(progress_of(opener(disk), &reopened).front(), 0.0);
  ASSERT_TRUE(reopened) << reopened.error();
  const auto& mem = *detail::Access::mem(*reopened);
  EXPECT_EQ(allocated_blocks(mem), committed) << "listed pages stay allocated, the unfinished transaction's are free";
  EXPECT_EQ(mem.get_last_committed_transaction_id()->raw(), committed_id->raw() + 1) << "the repair's own commit";
}

TEST(RecoveryTest, TheRepairCommitsOnceWithTwoPhaseAndTheIdsFollowIt) {
  const TornCommit c = torn_second_commit();
  RecordingDisk rec;
  rec.disk = SimulatedDisk::create(c.before);  // a=1 committed; the second commit never synced
  const std::uint64_t last = std::max(slot_id(c.before, 0), slot_id(c.before, 1));
  auto db = rec.open()(Builder{});
  ASSERT_TRUE(db) << db.error();
  // The allocator pages, the commit's two flushes, the in-use flag.
  EXPECT_EQ(rec.syncs(), 4u);
  const Bytes image = rec.disk->durable_contents();
  EXPECT_EQ(image[kFlags] & (kInUseBit | kTwoPhaseBit), kInUseBit | kTwoPhaseBit);
  EXPECT_EQ(slot_id(image, primary_slot(image)), last + 1);
  EXPECT_EQ(Bytes(image.begin() + 65, image.begin() + 168), Bytes(image.begin() + 193, image.begin() + 296))
      << "both slots hold the repaired roots";
  for (std::size_t s = 0; s + 1 < rec.syncs(); ++s) {
    EXPECT_NE(rec.durable[s + 1][kFlags] & kInUseBit, 0) << "the file stays marked in use through the open";
  }
  auto w = db->begin_write();
  EXPECT_EQ(w->id(), last + 1 + 3) << "the open's own transaction took L + 2";
}

TEST(RecoveryTest, ACrashAfterTheClosesCommitLoadsTheSavedStateWithoutARepair) {
  RecordingDisk rec;
  std::set<PageNumber> saved;
  std::size_t close_began = 0;
  {
    auto db = rec.open()(Builder{});
    ASSERT_TRUE(db);
    Workload workload(9);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(run(*db, workload.next()));
    close_began = rec.syncs();
  }
  // The close: its commit's two flushes, then the clean close's two.
  ASSERT_EQ(rec.syncs(), close_began + 4);
  const Bytes after_commit = rec.durable[close_began + 2];
  EXPECT_NE(after_commit[kFlags] & kInUseBit, 0);
  EXPECT_NE(after_commit[kFlags] & kTwoPhaseBit, 0);

  // What a repair of the same image rebuilds: the reference for the loaded state.
  const std::set<PageNumber> repaired = repaired_blocks(Builder{}, after_commit);
  auto disk = SimulatedDisk::create(after_commit);
  std::expected<Database, DatabaseError> db = std::unexpected(DatabaseError::RepairAborted{});
  EXPECT_TRUE(progress_of(opener(disk), &db).empty()) << "no repair";
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(allocated_blocks(*detail::Access::mem(*db)), repaired);
  EXPECT_EQ(detail::Access::mem(*db)->get_last_committed_transaction_id()->raw(),
            slot_id(after_commit, primary_slot(after_commit)))
      << "loading commits nothing";
}

std::uint64_t free_pages(const TransactionalMemory& mem) {
  std::uint64_t pages = 0;
  for (std::uint32_t region = 0; region < mem.layout().num_regions(); ++region) {
    pages += mem.layout().region_layout(region).num_pages;
  }
  for (const PageNumber& block : allocated_blocks(mem)) pages -= std::uint64_t{1} << block.page_order;
  return pages;
}

// Small regions, so that files span many of them, and closes that find the file with 3 to 8
// free pages: the close's commit then grows the file into a new region, some while it reserves
// room for the images (so that it has to reserve again). The loaded state must always be what
// a repair of the same image rebuilds.
TEST(RecoveryTest, TheStateTheCloseSavesIsWhatARepairRebuildsForAnyRegionCount) {
  Builder small;
  small.region_size = std::uint64_t{1} << 18;  // 64 pages
  const std::string row(3900, 'r');            // one leaf page each
  std::uint32_t most_regions = 0, grew_during_close = 0;
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    SCOPED_TRACE(seed);
    auto disk = SimulatedDisk::create();
    bool recording = false;
    std::vector<Bytes> durable;  // at each sync of the close
    const Opener open = [&](const Builder& b) {
      return b.create_with_backend(std::make_unique<SyncObservingBackend>(disk, [&](SimulatedDisk& d) {
        if (recording) durable.push_back(d.durable_contents());
      }));
    };
    std::uint32_t regions_before_close = 0;
    {
      auto db = open(small);
      ASSERT_TRUE(db) << db.error();
      {
        auto w = db->begin_write();
        {
          auto t = w->open_table<std::uint64_t, Text>("bulk");
          for (std::uint64_t i = 0; i < 1100 + 37 * seed; ++i) ASSERT_TRUE(t->insert(i, row));
        }
        ASSERT_TRUE(w->commit());
      }
      Workload workload(seed, 400);
      for (int i = 0; i < 6; ++i) ASSERT_TRUE(run(*db, workload.next()));
      // One row per commit until the file is nearly full.
      const auto& mem = *detail::Access::mem(*db);
      const std::uint64_t target = 3 + seed % 6;  // a commit leaves at least 3 free before it grows
      for (std::uint64_t i = 0; free_pages(mem) > target; ++i) {
        ASSERT_LT(i, 400u) << "never got down to " << target << " free pages";
        auto w = db->begin_write();
        {
          auto t = w->open_table<std::uint64_t, Text>("fill");
          ASSERT_TRUE(t->insert(i, row));
        }
        ASSERT_TRUE(w->commit());
      }
      regions_before_close = mem.layout().num_regions();
      recording = true;
    }
    ASSERT_EQ(durable.size(), 4u) << "the close's commit syncs twice, the clean close twice";
    const Bytes after_commit = durable[2];
    const std::set<PageNumber> repaired = repaired_blocks(small, after_commit);
    auto copy = SimulatedDisk::create(after_commit);
    std::expected<Database, DatabaseError> db = std::unexpected(DatabaseError::RepairAborted{});
    EXPECT_TRUE(progress_of(opener(copy), &db).empty()) << "no repair";
    ASSERT_TRUE(db) << db.error();
    const auto& mem = *detail::Access::mem(*db);
    EXPECT_EQ(allocated_blocks(mem), repaired);
    most_regions = std::max(most_regions, mem.layout().num_regions());
    grew_during_close += mem.layout().num_regions() > regions_before_close;
    put(*db, "after", "load");
    EXPECT_EQ(get(*db, "after"), "load");
  }
  EXPECT_GE(most_regions, 20u);
  EXPECT_GE(grew_during_close, 1u);
  fmt::print("largest file: {} regions; closes that left the file a region longer: {}\n", most_regions,
             grew_during_close);
}

TEST(RecoveryTest, ACleanReopenReadsNoPageOfTheSavedState) {
  auto disk = SimulatedDisk::create();
  std::set<std::uint64_t> saved_pages;
  {
    auto db = Builder{}.create_with_backend(disk->backend());
    put(*db, "a", "1");
  }
  {
    auto db = Builder{}.create_with_backend(disk->backend());
    auto saved = detail::get_allocator_state_table(detail::Access::mem(*db));
    ASSERT_TRUE(saved && *saved);
    const auto& mem = detail::Access::mem(*db);
    const auto layout = mem->layout();
    ASSERT_TRUE((*saved)->visit_pages([&](const PagePath& path) -> StorageResult<void> {
      saved_pages.insert(path.page_number()
                             .address_range(layout.page_size(), layout.full_region_layout().len(),
                                            layout.full_region_layout().data_section_offset())
                             .offset);
      return {};
    }));
  }
  ASSERT_FALSE(saved_pages.empty());
  disk->clear_events();
  auto db = Builder{}.create_with_backend(disk->backend());
  ASSERT_TRUE(db);
  EXPECT_EQ(get(*db, "a"), "1");
  for (const auto& e : disk->events()) {
    if (e.op == DiskOp::Read) {
      EXPECT_FALSE(saved_pages.contains(e.offset)) << e;
    }
  }
}

// ---- the allocator pages of a clean file, read by their stored layout ----

// A plain bit group: u32 bit count, then ceil(count / 64) u64 words.
struct StoredBits {
  std::uint32_t len = 0;
  std::vector<std::uint64_t> words;
  bool get(std::uint64_t i) const { return (words.at(i / 64) >> (i % 64)) & 1; }
};
StoredBits stored_bits(const Bytes& b, std::size_t start, std::size_t end) {
  StoredBits bits;
  EXPECT_LE(start + 4, end);
  EXPECT_LE(end, b.size());
  if (start + 4 > end || end > b.size()) return bits;
  bits.len = util::load_le32(b.data() + start);
  EXPECT_EQ(end - start, 4 + 8 * ((std::uint64_t{bits.len} + 63) / 64)) << "a bit group holds its words only";
  for (std::size_t at = start + 4; at + 8 <= end; at += 8) bits.words.push_back(util::load_le64(b.data() + at));
  return bits;
}
// A summary bitmap: u32 level count h, h u32 end offsets, the levels root first; the leaf last.
// Every upper bit is set exactly when the word below it is all ones.
StoredBits stored_summary_bitmap(const Bytes& b, std::size_t start, std::size_t end) {
  const std::uint32_t h = util::load_le32(b.data() + start);
  EXPECT_GE(h, 1u);
  EXPECT_LE(h, 4u);
  std::vector<StoredBits> levels;
  std::size_t from = start + 4 + 4 * std::size_t{h};
  for (std::uint32_t i = 0; i < h && i < 4; ++i) {
    const std::size_t to = start + util::load_le32(b.data() + start + 4 + 4 * i);
    levels.push_back(stored_bits(b, from, to));
    from = to;
  }
  EXPECT_EQ(from, end) << "the last level ends the image";
  EXPECT_LE(levels.front().len, 64u) << "root of one word";
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    EXPECT_EQ(levels[i].len, levels[i + 1].words.size());
    for (std::size_t w = 0; w < levels[i].len; ++w) {
      EXPECT_EQ(levels[i].get(w), levels[i + 1].words[w] == ~std::uint64_t{0}) << "summary bit " << w;
    }
  }
  return levels.back();
}

// One region's allocator as stored in its region header: for each order, its free leaf bits
// (clear: a free block) and its allocated bits.
struct StoredRegion {
  std::uint32_t len = 0;
  std::vector<StoredBits> free, allocated;
};
StoredRegion stored_region(const Bytes& file, std::size_t header_at, std::size_t header_bytes) {
  StoredRegion region;
  EXPECT_EQ(file.at(header_at), 1) << "region header version";
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(file.at(header_at + i), 0) << "region header byte " << i;
  const std::uint32_t image_len = util::load_le32(file.data() + header_at + 4);
  EXPECT_LE(8 + std::size_t{image_len}, header_bytes);
  const Bytes image(file.begin() + static_cast<std::ptrdiff_t>(header_at + 8),
                    file.begin() + static_cast<std::ptrdiff_t>(header_at + 8 + image_len));
  const std::uint8_t m = image.at(0);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(image.at(i), 0) << "allocator image byte " << i;
  region.len = util::load_le32(image.data() + 4);
  std::size_t from = 8 + 8 * (std::size_t{m} + 1);
  for (std::size_t k = 0; k <= m; ++k) {
    const std::size_t to = util::load_le32(image.data() + 8 + 4 * k);
    region.free.push_back(stored_summary_bitmap(image, from, to));
    from = to;
  }
  for (std::size_t k = 0; k <= m; ++k) {
    const std::size_t to = util::load_le32(image.data() + 8 + 4 * (m + 1) + 4 * k);
    region.allocated.push_back(stored_bits(image, from, to));
    from = to;
  }
  EXPECT_EQ(from, image.size()) << "the allocated images end the allocator image";
  return region;
}

// After a clean close the region headers and the region-tracker page hold, in their stored
// layout, exactly the blocks a repair of the same file finds reachable, and every page of a
// region lies in one free or one allocated block.
TEST(RecoveryTest, TheAllocatorPagesOfACleanFileHoldExactlyTheReachablePages) {
  Builder small;
  small.region_size = std::uint64_t{1} << 18;  // 64 pages: a file of several regions
  for (const Builder& builder : {Builder{}, small}) {
    SCOPED_TRACE(builder.region_size.value_or(0));
    auto disk = SimulatedDisk::create();
    {
      auto db = builder.create_with_backend(disk->backend());
      ASSERT_TRUE(db) << db.error();
      Workload workload(5, 400);
      for (int i = 0; i < 60; ++i) ASSERT_TRUE(run(*db, workload.next()));
    }
    const Bytes file = disk->contents();
    ASSERT_EQ(file[kFlags] & kInUseBit, 0);
    const std::uint64_t page = util::load_le32(file.data() + 12);
    const std::uint64_t header_pages = util::load_le32(file.data() + 16);
    const std::uint64_t full_pages = util::load_le32(file.data() + 20);
    const std::uint32_t full_regions = util::load_le32(file.data() + 24);
    const std::uint32_t trailing_pages = util::load_le32(file.data() + 28);
    const std::uint32_t regions = full_regions + (trailing_pages != 0 ? 1 : 0);
    const std::uint64_t region_size = (header_pages + full_pages) * page;
    if (builder.region_size) {
      EXPECT_GE(regions, 3u);
    }

    std::set<PageNumber> stored;
    for (std::uint32_t r = 0; r < regions; ++r) {
      SCOPED_TRACE(r);
      const StoredRegion region = stored_region(file, page + r * region_size, header_pages * page);
      EXPECT_EQ(region.len, r < full_regions ? full_pages : trailing_pages);
      std::vector<int> cover(full_pages, 0);
      for (std::uint8_t k = 0; k < region.free.size(); ++k) {
        EXPECT_EQ(region.free[k].len, full_pages >> k) << "every order sized for a full region";
        for (std::uint32_t j = 0; (std::uint64_t{j} + 1) << k <= full_pages; ++j) {
          const bool is_free = !region.free[k].get(j);
          const bool is_allocated = region.allocated[k].get(j);
          if (is_allocated) stored.emplace(r, j, k);
          if (!is_free && !is_allocated) continue;
          for (std::uint64_t p = std::uint64_t{j} << k; p < (std::uint64_t{j} + 1) << k; ++p) ++cover[p];
        }
      }
      for (std::uint64_t p = 0; p < full_pages; ++p) {
        ASSERT_EQ(cover[p], p < region.len ? 1 : 0) << "page " << p;
      }
    }

    // The region tracker: u32 order count (21), u32 image length, then one summary bitmap per
    // order of at least one bit per region.
    const PageNumber tracker = PageNumber::from_le(util::load_le64(file.data() + 32));
    EXPECT_TRUE(stored.contains(tracker)) << "the tracker page is allocated: " << tracker.to_string();
    const std::size_t tracker_at = page + tracker.region * region_size + header_pages * page +
                                   std::uint64_t{tracker.page_index} * (page << tracker.page_order);
    ASSERT_EQ(util::load_le32(file.data() + tracker_at), 21u);
    const std::uint32_t image_len = util::load_le32(file.data() + tracker_at + 4);
    for (std::uint8_t k = 0; k < 21; ++k) {
      const std::size_t at = tracker_at + 8 + std::size_t{k} * image_len;
      const StoredBits bits = stored_summary_bitmap(file, at, at + image_len);
      ASSERT_GE(bits.len, std::max(regions, 1000u));
      // Clear bits are only hints (a free that merges buddies clears no higher order); a region
      // that does not exist is marked full.
      for (std::uint32_t r = regions; r < bits.len; ++r) EXPECT_TRUE(bits.get(r)) << "no region " << r;
    }

    // A repair walks what the last commit can reach, the freed tree's lists included.
    Bytes unclean = file;
    unclean[kFlags] |= kInUseBit;
    EXPECT_EQ(stored, repaired_blocks(builder, unclean));
  }
}

// Regions of fewer pages than a bitmap word: their allocator images are still checked against
// the region's own page count, after a clean close (allocator pages) and after a crash that
// followed the close's commit (saved state).
TEST(RecoveryTest, FilesOfSmallRegionsReopenFromTheirAllocatorPagesAndTheSavedState) {
  for (const std::uint64_t region_pages : {2, 32, 64}) {
    SCOPED_TRACE(region_pages);
    Builder small;
    small.region_size = region_pages * 4096;
    auto disk = SimulatedDisk::create();
    {
      auto db = small.create_with_backend(disk->backend());
      ASSERT_TRUE(db) << db.error();
      put(*db, "a", "1");
    }
    Bytes clean = disk->contents();
    ASSERT_EQ(clean[kFlags] & kInUseBit, 0);
    Bytes crashed = clean;  // as if the clean close had not cleared the flag
    crashed[kFlags] |= kInUseBit;
    for (const Bytes& image : {clean, crashed}) {
      auto copy = SimulatedDisk::create(image);
      std::vector<double> seen;
      Builder b = small;
      b.repair_callback = [&](RepairProgress& p) { seen.push_back(p.progress()); };
      auto db = b.create_with_backend(copy->backend());
      ASSERT_TRUE(db) << db.error();
      EXPECT_TRUE(seen.empty()) << "no repair";
      EXPECT_EQ(get(*db, "a"), "1");
      put(*db, "b", "2");
    }
  }
}

// ---- lengths that differ from the layout ----

TEST(RecoveryTest, ACleanFileOfAnotherLengthOpensThroughTheSavedState) {
  auto disk = SimulatedDisk::create();
  {
    auto db = Builder{}.create_with_backend(disk->backend());
    put(*db, "a", "1");
  }
  const Bytes clean = disk->contents();
  ASSERT_EQ(clean[kFlags] & kInUseBit, 0);

  // One page longer: the saved state grows to the file's length.
  Bytes longer = clean;
  longer.resize(clean.size() + 4096);
  auto grown = SimulatedDisk::create(longer);
  {
    std::expected<Database, DatabaseError> db = std::unexpected(DatabaseError::RepairAborted{});
    EXPECT_TRUE(progress_of(opener(grown), &db).empty());
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(get(*db, "a"), "1");
  }
  // Cut back by that free page while its header names the longer layout.
  Bytes shorter = grown->contents();
  ASSERT_EQ(shorter[kFlags] & kInUseBit, 0);
  shorter.resize(clean.size());
  auto cut_back = SimulatedDisk::create(shorter);
  {
    std::expected<Database, DatabaseError> db = std::unexpected(DatabaseError::RepairAborted{});
    EXPECT_TRUE(progress_of(opener(cut_back), &db).empty());
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(get(*db, "a"), "1");
    put(*db, "b", "2");
  }
  auto again = Builder{}.create_with_backend(cut_back->backend());
  ASSERT_TRUE(again);
  EXPECT_FALSE(detail::Access::mem(*again)->needs_recovery());
  EXPECT_EQ(get(*again, "b"), "2");

  // One page longer after an ordinary last commit (no saved state to load): repaired.
  Bytes unsaved = longer;
  unsaved[kFlags] &= static_cast<std::uint8_t>(~kTwoPhaseBit);
  auto repaired_disk = SimulatedDisk::create(unsaved);
  {
    std::expected<Database, DatabaseError> db = std::unexpected(DatabaseError::RepairAborted{});
    EXPECT_EQ(progress_of(opener(repaired_disk), &db), (std::vector<double>{0.0, 0.6, 0.9}));
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(get(*db, "a"), "1");
    put(*db, "c", "3");
  }
  {
    auto db = Builder{}.create_with_backend(repaired_disk->backend());
    ASSERT_TRUE(db) << db.error();
    EXPECT_FALSE(detail::Access::mem(*db)->needs_recovery());
    EXPECT_EQ(get(*db, "c"), "3");
  }

  // Cut below a page in use: refused, untouched.
  Bytes cut = clean;
  cut.resize(clean.size() - 4096);
  auto copy = SimulatedDisk::create(cut);
  auto db = Builder{}.create_with_backend(copy->backend());
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().to_string().starts_with("DB corrupted:")) << db.error();
  EXPECT_EQ(copy->contents(), cut);
}

// ---- version-3 files ----

TEST(RecoveryTest, AVersion3FileKeepsItsAllocatorStateOnlyInTheSavedTable) {
  auto disk = SimulatedDisk::create();
  Builder v3;
  v3.create_format3 = true;
  {
    std::expected<Database, DatabaseError> db = std::unexpected(DatabaseError::RepairAborted{});
    EXPECT_EQ(progress_of(
                  [&](const Builder& b) {
                    Builder with = v3;
                    with.repair_callback = b.repair_callback;
                    return with.create_with_backend(disk->backend());
                  },
                  &db),
              (std::vector<double>{0.0, 0.6, 0.9}))
        << "a new version-3 file starts from a repair";
    ASSERT_TRUE(db) << db.error();
    put(*db, "a", "1");
  }
  std::expected<Database, DatabaseError> db = std::unexpected(DatabaseError::RepairAborted{});
  EXPECT_TRUE(progress_of(opener(disk), &db).empty()) << "the close saved the allocator state";
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(detail::Access::mem(*db)->file_format_version(), 3);
  EXPECT_EQ(get(*db, "a"), "1");
  put(*db, "b", "2");
  const Bytes crashed = disk->durable_contents();
  auto copy = SimulatedDisk::create(crashed);
  std::expected<Database, DatabaseError> repaired = std::unexpected(DatabaseError::RepairAborted{});
  EXPECT_EQ(progress_of(opener(copy), &repaired).size(), 3u) << "after an ordinary commit it repairs";
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(get(*repaired, "b"), "2");
}

}  // namespace
}  // namespace pelm::test
