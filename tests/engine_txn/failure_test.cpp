// Failures: I/O errors and damaged pages met by a transaction or its commit, the callback told
// when a database stops, the engine's system tables as stored, and files that carry persistent
// savepoints.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tree_store/table_tree.h"
#include "txn_fixture.h"
#include "util/le.h"

namespace pelm::test {
namespace {

using testing::DiskOp;
using testing::SimulatedDisk;

// The exact text every refused call reports once an earlier failure has stopped the database.
// Tests compare `to_string()` with it, not only the error kind.
constexpr std::string_view kPreviousIo = "Previous I/O error occurred. Please close and re-open the database.";

// Opens a Database over the disk's current bytes. Calling it again on the same disk reopens the
// file with an empty cache, which the tests marked "a fresh cache" rely on.
Database open_on(const std::shared_ptr<SimulatedDisk>& disk) {
  auto db = Builder{}.create_with_backend(disk->backend());
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

// Writes one row in its own write transaction and commits it. It returns the storage error of
// whichever step failed: begin, insert or commit.
StorageResult<void> put(const Database& db, std::string_view table, std::string_view key, std::string_view value) {
  auto txn = db.begin_write();
  EXPECT_TRUE(txn) << txn.error();
  if (!txn) return std::unexpected(std::move(txn.error()).into_storage_error());
  {
    auto t = txn->open_table<Text, Text>(table);
    EXPECT_TRUE(t) << t.error();
    if (auto inserted = t->insert(key, value); !inserted) return std::unexpected(inserted.error());
  }
  auto committed = txn->commit();
  // A commit error is narrowed to its storage error, so callers compare one error type whatever
  // step failed.
  if (!committed) return std::unexpected(committed.error().storage_error());
  return {};
}

// Reads one value in a fresh read transaction. A table that cannot be opened answers nullopt, just
// as a missing key would.
std::optional<std::string> get(const Database& db, std::string_view table, std::string_view key) {
  auto snapshot = db.begin_read();
  EXPECT_TRUE(snapshot);
  auto t = snapshot->open_table<Text, Text>(table);
  if (!t) return std::nullopt;
  return expect_ok(t->get(key));
}

// Looks a definition up in the catalog tree rooted at `catalog_root`. It reads straight from the
// database's page memory under a fake guard, so it sees only what is stored. Passing the data root
// or the system root chooses which catalog is searched.
std::optional<InternalTableDefinition> stored_definition(const Database& db, std::optional<BtreeHeader> catalog_root,
                                                         std::string_view name) {
  const auto& mem = detail::Access::mem(db);
  auto catalog = TableTree::create(catalog_root, PageHint::None, TransactionGuard::fake(), mem);
  EXPECT_TRUE(catalog);
  auto found = catalog->get_table_untyped(name);
  EXPECT_TRUE(found) << found.error();
  return found ? *found : std::nullopt;
}

// Overwrites the kind byte of a committed page, as a damaged disk would.
void damage_page(SimulatedDisk& disk, std::uint64_t offset) {
  // The later expected errors quote this value as "Unknown page kind 7". Only this one byte of the
  // page changes.
  const std::uint8_t bad_kind = 7;
  disk.overwrite(offset, std::span<const std::uint8_t>(&bad_kind, 1));
}

// Looks only at the synced image, so a flag written but never synced does not count. The tests
// read a set bit as a close that was not clean.
bool marked_in_use(const SimulatedDisk& disk) { return (disk.durable_contents().at(9) & 0x02) != 0; }

// ---- failed commits ----

TEST(FailedCommitTest, ASyncFailureRefusesLaterWritersWithPreviousIo) {
  auto disk = SimulatedDisk::create();
  auto db = open_on(disk);
  ASSERT_TRUE(put(db, "docs", "a", "1"));
  // Armed after the first put has finished, so the second put's commit is what meets the failed
  // sync.
  disk->fail_nth(DiskOp::Sync, 1);
  auto failed = put(db, "docs", "b", "2");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StorageError::Io>()) << failed.error();

  auto refused = db.begin_write();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kPreviousIo);
  // Clearing the fault does not lift the refusal: the stop lasts as long as this Database object.
  disk->clear_faults();
  EXPECT_FALSE(db.begin_write()) << "until the database is reopened";
}

// The refusal comes before the wait for the writer slot: a writer still live does not hold it up.
TEST(FailedCommitTest, AFailedReadRefusesANewWriterAtOnceWhileAnotherWriterIsLive) {
  auto disk = SimulatedDisk::create();
  { ASSERT_TRUE(put(open_on(disk), "docs", "a", "1")); }
  auto db = open_on(disk);  // a fresh cache: the catalog is read from the file
  auto live = db.begin_write();
  ASSERT_TRUE(live);
  // The cache is empty, so opening docs must read the catalog from the file, and that first read
  // fails.
  disk->fail_nth(DiskOp::Read, 1);
  auto docs = live->open_table<Text, Text>("docs");
  ASSERT_FALSE(docs);
  EXPECT_TRUE(docs.error().is<TableError::Storage>()) << docs.error();

  // Runs on another thread because a begin_write that waited for the writer slot would block the
  // test thread forever.
  auto second = std::async(std::launch::async, [&] { return db.begin_write(); });
  const bool answered = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!answered) {
    // Only on a timeout: moving the live writer into this local destroys it at the block end. That
    // frees the slot, so `second.get()` below cannot hang, and the test then fails on `answered`.
    WriteTransaction released = std::move(*live);  // lets a waiting begin_write return
  }
  auto refused = second.get();
  EXPECT_TRUE(answered) << "waited for the live writer";
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kPreviousIo);
  EXPECT_EQ(refused.error(), TransactionError(StorageError::previous_io()));
}

TEST(FailedCommitTest, AReaderWhoseCatalogCannotBeReadLeavesNothingRegistered) {
  auto disk = SimulatedDisk::create();
  { ASSERT_TRUE(put(open_on(disk), "docs", "a", "1")); }
  auto db = open_on(disk);
  // The snapshot a new reader would register on, taken before the failure so the registration
  // count can be checked for it.
  const TransactionId last = *detail::Access::mem(db)->get_last_committed_transaction_id();
  disk->fail_nth(DiskOp::Read, 1);
  auto failed = db.begin_read();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().get_if<TransactionError::Storage>()->error.is<StorageError::Io>()) << failed.error();
  // The failed begin_read left no registration on that snapshot and no live reader at all.
  EXPECT_EQ(tracker_of(db).registrations(last), 0u);
  EXPECT_EQ(tracker_of(db).oldest_live_read_transaction(), std::nullopt);
  // The second attempt does not retry the read. It is refused as previous I/O, which shows the
  // first read failure stopped the database.
  auto again = db.begin_read();
  ASSERT_FALSE(again) << "the catalog page was never cached";
  EXPECT_EQ(again.error().to_string(), kPreviousIo);
  EXPECT_EQ(tracker_of(db).registrations(last), 0u);
}

TEST(FailedCommitTest, AFailureAfterOldListsWereProcessedMarksTheDatabaseForRecovery) {
  auto disk = SimulatedDisk::create();
  std::uint64_t freed_root_offset = 0;
  {
    auto db = open_on(disk);
    ASSERT_TRUE(put(db, "docs", "a", "1"));
    // Overwriting the same key replaces the pages the first commit wrote, so the freed tree has
    // entries for them.
    ASSERT_TRUE(put(db, "docs", "a", "2"));  // lists the pages the first commit wrote
  }
  {
    // The freed tree as the close's commit left it; this open commits nothing.
    auto db = open_on(disk);
    // Read on an open that commits nothing, so the freed root found here is still the one the next
    // open starts from.
    const auto freed_root = detail::Access::mem(db)->get_freed_root();
    ASSERT_TRUE(freed_root);
    freed_root_offset = page_offset(db, freed_root->root);
  }
  // Damages the file while no Database is open, so no cache holds a good copy of the page.
  damage_page(*disk, freed_root_offset);

  auto db = open_on(disk);  // a clean open does not read the freed tree
  // This commit is the first to read the freed tree, and it meets the damaged page.
  auto failed = put(db, "docs", "b", "3");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("Unknown page kind 7"), std::string::npos) << failed.error();
  // The flag stays false because this is a damaged page, not a failed file operation. Even so, the
  // next lines show writers are refused.
  EXPECT_FALSE(detail::Access::mem(db)->storage_failure()) << "no file operation failed";

  auto refused = db.begin_write();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kPreviousIo);
  EXPECT_EQ(get(db, "docs", "a"), "2") << "readers still see the last commit";
  { Database gone = std::move(db); }
  EXPECT_TRUE(marked_in_use(*disk)) << "the close is not clean: the next open repairs the file";
}

TEST(FailedCommitTest, AChangeThatFailedPartWayIsRolledBackAndTheDatabaseGoesOn) {
  auto disk = SimulatedDisk::create();
  std::uint64_t leaf_offset = 0;
  PageNumber leaf;
  {
    auto db = open_on(disk);
    ASSERT_TRUE(put(db, "docs", "a", "1"));
    // A second table gives the failing transaction a change it can make before it meets the
    // damage.
    ASSERT_TRUE(put(db, "other", "x", "1"));
    // The docs table's root is looked up in the stored data catalog, and its file offset is what
    // gets damaged below.
    const auto definition = stored_definition(db, detail::Access::mem(db)->get_data_root(), "docs");
    ASSERT_TRUE(definition && definition->table_root);
    leaf = definition->table_root->root;
    leaf_offset = page_offset(db, leaf);
  }
  damage_page(*disk, leaf_offset);

  auto db = open_on(disk);
  auto txn = db.begin_write();
  {
    auto other = txn->open_table<Text, Text>("other");
    // Succeeds: the damage is met only when the docs tree is read.
    ASSERT_TRUE(other->insert("y", "2"));
    auto docs = txn->open_table<Text, Text>("docs");
    auto inserted = docs->insert("b", "2");
    ASSERT_FALSE(inserted);
    // The error names the damaged page by number and quotes the bad kind byte.
    EXPECT_EQ(inserted.error().to_string(), fmt::format("DB corrupted: Page {} corrupted. Unknown page kind 7", leaf));
    // From now on the transaction answers with that failure instead of reading its trees.
    auto read = other->get("y");
    ASSERT_FALSE(read);
    // Every later call on any table returns that same error. For open_table it is wrapped as a
    // TableError.
    EXPECT_EQ(read.error(), inserted.error());
    EXPECT_EQ(other->insert("z", "1").error(), inserted.error());
    auto reopened = txn->open_table<Text, Text>("third");
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error(), TableError(inserted.error()));
  }
  auto committed = txn->commit();
  ASSERT_FALSE(committed) << "a transaction whose change failed part-way can only be rolled back";
  EXPECT_NE(committed.error().to_string().find("Unknown page kind 7"), std::string::npos);

  // The insert of y into `other`, made before the failure, did not survive: the whole transaction
  // was rolled back.
  EXPECT_EQ(get(db, "other", "y"), std::nullopt);
  ASSERT_TRUE(put(db, "other", "z", "3")) << "nothing was released: the database goes on";
  EXPECT_EQ(get(db, "other", "z"), "3");
}

TEST(FailedCommitTest, AnAbortAfterAFailedFileGrowthAnswersPreviousIo) {
  auto disk = SimulatedDisk::create();
  auto db = open_on(disk);
  ASSERT_TRUE(put(db, "docs", "a", "1"));
  // The third argument keeps every later resize failing too, as at the `and_after` call below.
  disk->fail_nth(DiskOp::SetLen, 1, true);
  auto txn = db.begin_write();
  // Starts as a value, not an error, so the loop runs. The loop stops at the first insert that
  // returns an error, after at most 2000 values of 2000 bytes each.
  StorageResult<bool> inserted = false;
  {
    auto docs = txn->open_table<Text, Text>("docs");
    for (int i = 0; i < 2000 && inserted; ++i) inserted = docs->insert(fmt::format("k{}", i), std::string(2000, 'x'));
  }
  ASSERT_FALSE(inserted) << "the file had to grow";
  EXPECT_TRUE(inserted.error().is<StorageError::Io>());
  // After the failed resize, abort itself is refused with previous I/O rather than succeeding.
  auto aborted = txn->abort();
  ASSERT_FALSE(aborted) << "a refused abort answers with an error";
  EXPECT_EQ(aborted.error(), StorageError::previous_io());
  EXPECT_FALSE(db.begin_write());
}

// ---- the stop callback ----

// What the callback heard, and on which threads.
struct StopLog {
  // Guards both vectors, because the callback can run on whichever thread failed, several at once
  // in the threaded test.
  std::mutex mutex;
  std::vector<IoError> errors;
  std::vector<std::thread::id> threads;

  // Each call appends the error and the calling thread's id under the lock, so the two vectors
  // stay the same length.
  void listen_on(const Database& db) {
    db.on_io_failure([this](const IoError& error) {
      std::lock_guard guard(mutex);
      errors.push_back(error);
      threads.push_back(std::this_thread::get_id());
    });
  }
  std::size_t calls() {
    std::lock_guard guard(mutex);
    return errors.size();
  }
};

// One write transaction of values large enough that the file grows, then its commit: it meets
// every kind of file operation (a read of the catalog after a reopen, a resize, writes, a sync).
StorageResult<void> write_a_lot(const Database& db) {
  auto txn = db.begin_write();
  if (!txn) return std::unexpected(std::move(txn.error()).into_storage_error());
  {
    auto docs = txn->open_table<Text, Text>("docs");
    // The conversion is given the table name, which a table error may need to become a storage
    // error.
    if (!docs) return std::unexpected(std::move(docs.error()).into_storage_error("docs"));
    for (int i = 0; i < 2000; ++i) {
      if (auto r = docs->insert(fmt::format("k{}", i), std::string(2000, 'x')); !r) return std::unexpected(r.error());
    }
  }
  auto committed = txn->commit();
  if (!committed) return std::unexpected(committed.error().storage_error());
  return {};
}

TEST(StopCallbackTest, TheFirstFailedFileOperationIsToldOnceWithItsError) {
  struct Case {
    const char* name;
    DiskOp op;
  };
  const Case cases[] = {
      {"read", DiskOp::Read}, {"write", DiskOp::Write}, {"resize", DiskOp::SetLen}, {"sync", DiskOp::Sync}};
  // A distinctive error, so the test can check that both the result and the callback carry exactly
  // what was injected.
  const IoError full = IoError::from_errno(ENOSPC);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = SimulatedDisk::create();
    { ASSERT_TRUE(put(open_on(disk), "docs", "a", "1")); }
    StopLog stops;
    {
      auto db = open_on(disk);  // a fresh cache: the catalog is read from the file
      stops.listen_on(db);
      // A successful put with the callback installed must not call it.
      ASSERT_TRUE(put(db, "other", "b", "2")) << "works until the disk fails";
      EXPECT_EQ(stops.calls(), 0u);

      // From here every operation of this kind fails with ENOSPC, not only the first.
      disk->fail_nth(c.op, 1, /*and_after=*/true, full);
      auto failed = write_a_lot(db);
      ASSERT_FALSE(failed) << "the workload meets a " << c.name;
      EXPECT_EQ(failed.error(), StorageError::io(full));
      ASSERT_EQ(stops.calls(), 1u);
      EXPECT_EQ(stops.errors[0], full);
      EXPECT_EQ(stops.threads[0], std::this_thread::get_id()) << "told on the failing call's thread";

      // Refusals, with the fault still there and after it is gone, are not failures of their own.
      for (int i = 0; i < 3; ++i) {
        auto refused = db.begin_write();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), kPreviousIo);
        EXPECT_FALSE(write_a_lot(db));
        disk->clear_faults();
      }
    }
    // Checked after the block has destroyed the Database, so closing did not call it either.
    EXPECT_EQ(stops.calls(), 1u) << "nor is the close";
  }
}

// Holds every armed read until `expected` of them are inside, then fails them all: each of those
// readers passed the cache's failure check before any failure was known.
class FailTogether final : public StorageBackend {
 public:
  // State shared by the test and every gated read. All fields are changed only under `mutex`.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Reads pass straight through until the test sets this, so the open's own reads are not held.
    bool armed = false;
    // How many armed reads must be inside before any of them is let go.
    std::size_t expected = 0;
    std::size_t inside = 0;
  };

  FailTogether(std::unique_ptr<StorageBackend> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  std::string describe() const override { return "fail-together over " + inner_->describe(); }
  std::expected<std::uint64_t, IoError> len() override { return inner_->len(); }
  // An armed read counts itself in, wakes the others, and waits until `expected` reads are inside.
  // It then fails with EIO without touching the inner backend.
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::size_t len) override {
    {
      std::unique_lock guard(gate_->mutex);
      if (gate_->armed) {
        ++gate_->inside;
        // Wakes the earlier waiters so they check the new count.
        gate_->changed.notify_all();
        // A bound against a hang only: the test checks that every reader got here.
        gate_->changed.wait_for(guard, std::chrono::seconds(60), [&] { return gate_->inside >= gate_->expected; });
        return std::unexpected(IoError::from_errno(EIO));
      }
    }
    // Unarmed reads leave the lock before reaching the inner backend.
    return inner_->read(offset, len);
  }
  // Every other operation passes through unchanged, so only reads can fail.
  std::expected<void, IoError> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  std::expected<void, IoError> sync_data(bool eventual) override { return inner_->sync_data(eventual); }
  std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return inner_->write(offset, data);
  }

 private:
  std::unique_ptr<StorageBackend> inner_;
  std::shared_ptr<Gate> gate_;
};

TEST(StopCallbackTest, FailuresOnSeveralThreadsAtOnceAreToldOnce) {
  constexpr std::size_t kReaders = 4;
  auto disk = SimulatedDisk::create();
  { ASSERT_TRUE(put(open_on(disk), "docs", "a", "1")); }
  auto gate = std::make_shared<FailTogether::Gate>();
  // The gate is unarmed during the open, so the open reads the file normally.
  auto opened = Builder{}.create_with_backend(std::make_unique<FailTogether>(disk->backend(), gate));
  ASSERT_TRUE(opened) << opened.error();
  const Database& db = *opened;
  StopLog stops;
  stops.listen_on(db);
  {
    // Armed only after the open, so the first reads to reach the file are the readers' catalog
    // reads.
    std::lock_guard guard(gate->mutex);
    gate->armed = true;
    gate->expected = kReaders;
  }
  // Each reader misses the catalog page (never cached since the open) and reads the file.
  std::vector<std::future<std::expected<ReadTransaction, TransactionError>>> readers;
  for (std::size_t i = 0; i < kReaders; ++i) {
    readers.push_back(std::async(std::launch::async, [&] { return db.begin_read(); }));
  }
  for (auto& reader : readers) {
    auto read = reader.get();
    ASSERT_FALSE(read);
    // Each reader gets the injected EIO itself, not a previous-I/O refusal.
    EXPECT_EQ(read.error(), TransactionError(StorageError::io(IoError::from_errno(EIO))));
  }
  {
    std::lock_guard guard(gate->mutex);
    // All four reached the file before any failure was known. So four failures happened, not one
    // failure followed by three refusals.
    EXPECT_EQ(gate->inside, kReaders) << "every reader failed in the file, none on the failure flag";
  }
  // Four failures on four threads, yet the callback ran exactly once.
  ASSERT_EQ(stops.calls(), 1u);
  EXPECT_EQ(stops.errors[0], IoError::from_errno(EIO));
}

TEST(StopCallbackTest, ACallbackThatThrowsChangesNothing) {
  auto disk = SimulatedDisk::create();
  auto db = open_on(disk);
  int calls = 0;
  // The exception must not reach the caller or keep the database running.
  db.on_io_failure([&](const IoError&) {
    ++calls;
    throw std::runtime_error("from the callback");
  });
  disk->fail_nth(DiskOp::Sync, 1, /*and_after=*/true);
  auto failed = put(db, "docs", "a", "1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StorageError::io(IoError::from_errno(5)));
  // Called once; the put still returns the I/O error rather than the callback's exception.
  EXPECT_EQ(calls, 1);
  auto refused = db.begin_write();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kPreviousIo);
}

// ---- system tables ----

TEST(SystemTablesTest, TheFirstCommitDefinesThePageListTablesAndNothingElse) {
  auto disk = SimulatedDisk::create();
  {
    auto db = open_on(disk);
    ASSERT_TRUE(put(db, "docs", "a", "1"));
  }
  {
    auto db = open_on(disk);  // a second open: its own transaction is aborted again
  }
  auto db = open_on(disk);
  // The catalog of the engine's own tables, read as the last close left it.
  const auto system_root = detail::Access::mem(db)->get_system_root();
  for (const char* name : {"data_pages_allocated", "data_pages_unreachable", "system_pages_unreachable"}) {
    const auto definition = stored_definition(db, system_root, name);
    ASSERT_TRUE(definition) << name;
    // A table that was defined but never given a page has no root.
    EXPECT_FALSE(definition->table_root) << name << " stays empty";
    EXPECT_EQ(definition->key_type, TypeName::internal("pelm::TransactionIdWithPagination"));
    EXPECT_EQ(definition->value_type, TypeName::internal("pelm::PageList"));
    EXPECT_EQ(definition->fixed_key_width, 16u);
    // The exact encoded length pins the stored record layout of each definition.
    EXPECT_EQ(definition->as_bytes().size(), 113u);
  }
  // No savepoint was ever made, so neither savepoint table is defined.
  for (const char* name : {"next_savepoint_id", "persistent_savepoints"}) {
    EXPECT_FALSE(stored_definition(db, system_root, name)) << name;
  }
  // Saved by the close's commit.
  const auto saved = stored_definition(db, system_root, "allocator_state");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->key_type, TypeName::internal("pelm::AllocatorStateKey"));
  EXPECT_EQ(saved->value_type, TypeName::internal("&[u8]"));
  EXPECT_EQ(saved->fixed_key_width, 5u);
  EXPECT_EQ(saved->fixed_value_width, std::nullopt);
  EXPECT_EQ(saved->table_length, 3u) << "one region, the region tracker, the transaction id";
}

TEST(SystemTablesTest, AMismatchedSystemTableDefinitionFailsTheOpen) {
  auto disk = SimulatedDisk::create();
  std::uint64_t catalog_offset = 0;
  {
    auto db = open_on(disk);
    ASSERT_TRUE(put(db, "docs", "a", "1"));
  }
  {
    // The system catalog as the close's commit left it; this open commits nothing.
    auto db = open_on(disk);
    // The system catalog's root page, found on an open that commits nothing, so the page is not
    // moved before it is damaged.
    catalog_offset = page_offset(db, detail::Access::mem(db)->get_system_root()->root);
  }
  // The catalog leaf lists data_pages_allocated first; its record ends with its value type's name.
  const auto image = disk->contents();
  // 4096 bytes from the catalog's offset, searched as text for the type name.
  const std::string_view page(reinterpret_cast<const char*>(image.data() + catalog_offset), 4096);
  const auto at = page.find("pelm::PageList");
  ASSERT_NE(at, std::string_view::npos);
  const std::uint8_t x = 'X';
  // Offset 13 is the last character of the 14-character "pelm::PageList", so the record now reads
  // "pelm::PageLisX", the name quoted in the expected error.
  disk->overwrite(catalog_offset + at + 13, std::span<const std::uint8_t>(&x, 1));

  // The open itself fails with corruption when a system table's stored types differ.
  auto db = Builder{}.create_with_backend(disk->backend());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(),
            "DB corrupted: Internal error. System table is corrupted: data_pages_allocated is of type "
            "Table<pelm::TransactionIdWithPagination, pelm::PageLisX>");
}

// A savepoint record as another writer of this format leaves it: version 3, 50 bytes.
Bytes savepoint_record(std::uint64_t savepoint, std::uint64_t snapshot) {
  // Layout: byte 0 is the version, bytes 1 to 8 the savepoint id and bytes 9 to 16 the snapshot
  // id, both little-endian. The remaining bytes stay zero.
  Bytes b(50, 0);
  b[0] = 3;
  util::store_le64(b.data() + 1, savepoint);
  util::store_le64(b.data() + 9, snapshot);
  return b;
}

TEST(SystemTablesTest, PersistentSavepointsKeepTheirSnapshotsWhileTheFileIsOpen) {
  auto disk = SimulatedDisk::create();
  std::uint64_t snapshot = 0;
  {
    auto db = open_on(disk);
    ASSERT_TRUE(put(db, "docs", "a", "1"));
    // The last commit's id, which is the snapshot the savepoint will keep.
    snapshot = detail::Access::mem(db)->get_last_committed_transaction_id()->raw();
    auto txn = db.begin_write();
    // Reaches into the transaction's internal state to write the two savepoint tables directly.
    auto& state = detail::Access::state(*txn);
    {
      // The system tables stay locked for the whole block, so both inserts happen under one lock.
      auto ns = state.system_tables().lock();
      auto savepoints =
          state.open_system_table(*ns, "persistent_savepoints", detail::system_table::persistent_savepoints_types());
      ASSERT_TRUE(savepoints);
      const auto key = Value<SavepointId>::as_bytes(SavepointId{4});
      const Bytes record = savepoint_record(4, snapshot);
      ASSERT_TRUE(savepoints->tree().insert(ByteView(key), bv(record)));
      // The next id is stored under the single Unit key as 5, one past the savepoint already
      // stored.
      auto next = state.open_system_table(*ns, "next_savepoint_id", detail::system_table::next_savepoint_id_types());
      const auto five = Value<SavepointId>::as_bytes(SavepointId{5});
      ASSERT_TRUE(next->tree().insert(Value<Unit>::as_bytes(Unit{}), ByteView(five)));
    }
    ASSERT_TRUE(txn->commit());
    // As the open registers it: the close's commit then keeps the snapshot's pages too.
    tracker_of(db).register_persistent_savepoint(SavepointId{4}, TransactionId(snapshot));
  }
  auto db = open_on(disk);
  auto& tracker = tracker_of(db);
  // The reopen found the stored savepoint: the counter is 5, with one registration on its
  // snapshot.
  EXPECT_TRUE(tracker.any_savepoint_exists());
  EXPECT_EQ(tracker.savepoint_counter(), 5u);
  EXPECT_EQ(tracker.registrations(TransactionId(snapshot)), 1u);
  EXPECT_EQ(tracker.oldest_savepoint_transaction(), TransactionId(snapshot));

  // The savepoint's snapshot stays readable: what later commits free is listed, not reused.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(put(db, "docs", "a", fmt::format("v{}", i)));
  const auto& mem = detail::Access::mem(db);
  auto freed = UntypedBtree::create(mem->get_freed_root(), TreeLayout::of<FreedTableKey, PageList>(), PageHint::None,
                                    TransactionGuard::fake(), mem);
  auto range = freed->range();
  std::set<std::uint64_t> listed;
  while (auto entry = range->next()) listed.insert(Value<FreedTableKey>::from_bytes((*entry)->key())->transaction_id);
  // Seven transactions: the savepoint's, the close's commit and the five puts. The lowest is the
  // first after the snapshot.
  EXPECT_EQ(listed.size(), 7u) << "the lists of every transaction after the snapshot, the close's included";
  EXPECT_EQ(*listed.begin(), snapshot + 1);
}

}  // namespace
}  // namespace pelm::test
