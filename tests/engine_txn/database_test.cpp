// Transactions on real files: the open and the clean close, ids, the one writer, snapshot readers,
// open_table and its errors, abort, and the size limits of an entry.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "txn_fixture.h"
#include "pelm/testing/tree_checker.h"

namespace pelm::test {
namespace {

using namespace std::chrono_literals;

using Docs = TableDefinition<Text, Text>;
constexpr Docs kDocs("docs");

// Commits one key in its own write transaction. The braces drop the table handle before the
// commit, because a writer's slot stays taken until its last table handle is gone, and a later
// begin_write would otherwise wait.
void put(const Database& db, std::string_view table, std::string_view key, std::string_view value) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn) << txn.error();
  {
    auto t = txn->open_table<Text, Text>(table);
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(t->insert(key, value));
  }
  auto committed = txn->commit();
  ASSERT_TRUE(committed) << committed.error();
}

// Opens a fresh snapshot each call and never begins a write, so it does not wait for a writer. It
// returns nullopt both when the table does not exist and when the key is absent.
std::optional<std::string> read(const Database& db, std::string_view table, std::string_view key) {
  auto snapshot = db.begin_read();
  EXPECT_TRUE(snapshot);
  auto t = snapshot->open_table<Text, Text>(table);
  if (!t) return std::nullopt;
  return expect_ok(t->get(key));
}

// ---- open and close ----

using OpenTest = TempDirTest;

// While a Database holds the file, the header carries a fixed 9-byte signature and the flag the
// test calls recovery_required, and a second create is refused with the lock error. The clean
// close clears the flag.
TEST_F(OpenTest, TheFileIsMarkedInUseWhileOpenAndLockedAgainstASecondOpen) {
  {
    auto db = open();
    const Bytes bytes = read_file(path());
    // Compares the first 9 bytes of the new file with the fixed signature the open writes.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 9), (Bytes{0x70, 0x65, 0x6C, 0x6D, 0x1A, 0x0A, 0xA9, 0x0D, 0x0A}));
    // The 0x02 bit of the header flags stays set for the whole open, so a copy taken now looks
    // like a file left by a crash.
    EXPECT_NE(header_flags(path()) & 0x02, 0) << "recovery_required while open";
    auto second = Database::create(path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
    put(db, "docs", "a", "1");
  }
  // db was destroyed at the closing brace above, which is the clean close.
  EXPECT_EQ(header_flags(path()) & 0x02, 0) << "clean close clears recovery_required";
  auto again = open();
  EXPECT_EQ(read(again, "docs", "a"), "1");
}

// A ReadOnlyTable that outlives its Database keeps the file open and locked. The close completes,
// clearing the flag and releasing the lock, only when the last handle is dropped.
TEST_F(OpenTest, TheCleanCloseWaitsForTheLastTableHandle) {
  std::optional<ReadOnlyTable<Text, Text>> kept;
  {
    auto db = open();
    put(db, "docs", "a", "1");
    auto snapshot = db.begin_read();
    auto t = snapshot->open_table(kDocs);
    ASSERT_TRUE(t);
    kept.emplace(std::move(*t));
  }
  // The Database is gone, the table is not: the file is still open and locked.
  EXPECT_FALSE(Database::create(path()));
  // Reads through the kept handle still work after the Database object is gone.
  EXPECT_EQ(kept->get("a").value(), "1");
  // Dropping the last handle finishes the close, so the flag is clear and a new create succeeds.
  kept.reset();
  EXPECT_EQ(header_flags(path()) & 0x02, 0);
  EXPECT_TRUE(Database::create(path()));
}

// Each case writes a file, expects create to refuse it as invalid data, then compares the bytes,
// so a refused open must neither write a header nor truncate the file.
TEST_F(OpenTest, RefusesShortAndForeignFilesUnchanged) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"five bytes", Bytes{1, 2, 3, 4, 5}},
      {"foreign bytes", Bytes(4096, 'x')},
  };
  for (const auto& [what, content] : cases) {
    {
      // trunc replaces the previous case's content, so each case starts from exactly its own
      // bytes.
      std::ofstream out(path(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    auto db = Database::create(path());
    ASSERT_FALSE(db) << what;
    EXPECT_EQ(db.error().to_string(), "I/O error: invalid data") << what;
    EXPECT_EQ(read_file(path()), content) << what;
  }
}

TEST_F(OpenTest, AFileLeftInUseReopensThroughARepair) {
  // The image is read while db is still open, so it carries the in-use flag. The original file is
  // cleanly closed once the lambda returns, which is why the image is replayed into a second file.
  const Bytes image = [&] {
    auto db = open();
    put(db, "docs", "a", "1");
    return read_file(path());  // as a crash would leave it: marked in use
  }();
  {
    std::ofstream out(path("crashed.pelm"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  std::vector<double> progress;
  Builder builder;
  // The callback records each progress value it receives, so the test can pin down exactly which
  // points the repair reports.
  builder.repair_callback = [&](RepairProgress& p) { progress.push_back(p.progress()); };
  auto db = builder.create(path("crashed.pelm"));
  ASSERT_TRUE(db) << db.error();
  // The repair must report exactly three points, in order: 0.0, then 0.6, then 0.9.
  EXPECT_EQ(progress, (std::vector<double>{0.0, 0.6, 0.9}));
  EXPECT_EQ(read(*db, "docs", "a"), "1");
}

// ---- ids ----

using IdTest = TempDirTest;

TEST_F(IdTest, TheOpenTakesOneIdAndIdsGrowAcrossAborts) {
  {
    auto db = open();
    // A new file's last commit is 0; the open's own transaction took 2.
    for (std::uint64_t expected = 3; expected <= 7; ++expected) {
      auto txn = db.begin_write();
      ASSERT_EQ(txn->id(), expected);
      ASSERT_TRUE(txn->commit());
    }
    // Ids are spent even when nothing commits: after 3 to 7, the aborted writer took 8 and the
    // next one gets 9.
    auto aborted = db.begin_write();
    EXPECT_EQ(aborted->id(), 8u);
    ASSERT_TRUE(aborted->abort());
    // This writer is dropped without commit or abort. The AbortTest below checks that dropping
    // ends it like an abort.
    auto dropped = db.begin_write();
    EXPECT_EQ(dropped->id(), 9u);
  }
  // The close committed 10 (saving the allocator state): the open takes 12, the first writer 13.
  auto db = open();
  auto txn = db.begin_write();
  EXPECT_EQ(txn->id(), 13u);
}

// ---- one writer, snapshot readers ----

using ConcurrencyTest = TempDirTest;

// A second begin_write on another thread must block until the first writer has committed and also
// released every table handle. second_began shows whether it got through.
TEST_F(ConcurrencyTest, ASecondWriterWaitsForTheFirstAndAllItsTables) {
  auto db = open();
  auto first = db.begin_write();
  const std::uint64_t first_id = first->id();
  auto table = held(first->open_table(kDocs));
  ASSERT_TRUE(table->insert("a", "1"));

  std::atomic<bool> second_began{false};
  // launch::async runs the lambda on its own thread, and second.get() further down waits for that
  // thread to finish.
  auto second = std::async(std::launch::async, [&] {
    auto txn = db.begin_write();
    second_began = true;
    return txn->id();
  });
  ASSERT_TRUE(first->commit());
  // Gives the other thread 50 ms in which it would set second_began if begin_write were not
  // waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_began) << "committing alone does not free the writer slot";

  // Readers never wait for the writer, on any thread.
  auto reader = std::async(std::launch::async, [&] { return read(db, "docs", "a"); });
  EXPECT_EQ(reader.get(), "1");

  // Dropping the first writer's last handle frees the slot. The waiting writer then gets first_id
  // + 1, so no id was taken between the two writers.
  table.reset();  // the last handle of the first transaction
  EXPECT_EQ(second.get(), first_id + 1);
}

// A snapshot started while a write is open sees only the last commit. This holds even on the
// writer's own thread.
TEST_F(ConcurrencyTest, AReaderDuringAWriteSeesTheLastCommitOnly) {
  auto db = open();
  put(db, "docs", "a", "committed");
  auto txn = db.begin_write();
  auto table = held(txn->open_table(kDocs));
  ASSERT_TRUE(table->insert("a", "pending"));
  ASSERT_TRUE(table->insert("b", "pending"));

  // On the writer's own thread: a reader that waited would never return.
  EXPECT_EQ(read(db, "docs", "a"), "committed");
  // b exists only in the uncommitted write, so the snapshot finds nothing.
  EXPECT_EQ(read(db, "docs", "b"), std::nullopt);
  // The handle is released before the commit, so the read that follows the commit sees both
  // pending rows.
  table.reset();
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(read(db, "docs", "b"), "pending");
}

TEST_F(ConcurrencyTest, AKeptReadOnlyTableKeepsItsSnapshot) {
  auto db = open();
  put(db, "docs", "a", "old");
  std::optional<ReadOnlyTable<Text, Text>> kept;
  std::uint64_t snapshot_id = 0;
  {
    auto snapshot = db.begin_read();
    // The tracker counts registrations per snapshot id. Later commits must not free pages while a
    // registration remains.
    snapshot_id = snapshot->snapshot_id();
    auto second = db.begin_read();
    // Two read transactions begun with no commit between them share one snapshot id, so the count
    // is 2.
    EXPECT_EQ(tracker_of(db).registrations(TransactionId(snapshot_id)), 2u);
    // The table is moved out of the scope. Once both transactions are dropped at the brace, the
    // count of 1 belongs to the table alone.
    kept.emplace(std::move(*snapshot->open_table(kDocs)));
  }
  EXPECT_EQ(tracker_of(db).registrations(TransactionId(snapshot_id)), 1u) << "the table holds the snapshot";
  // Twenty later commits overwrite a. The kept table must still read "old" and count one row.
  for (int i = 0; i < 20; ++i) put(db, "docs", "a", fmt::format("new{}", i));
  EXPECT_EQ(expect_ok(kept->get("a")), "old");
  EXPECT_EQ(kept->len(), 1u);
  kept.reset();
  // Once the table is released, no registration is left for that snapshot id.
  EXPECT_EQ(tracker_of(db).registrations(TransactionId(snapshot_id)), 0u);
}

// A range keeps its snapshot on its own: with its table and transaction gone, the writer
// rewrites every row many times over, so that any page of the old snapshot released too early
// would be reused and read back by the range's later steps.
TEST_F(ConcurrencyTest, ARangeKeptAfterItsTableAndTransactionKeepsItsSnapshot) {
  auto db = open();
  // Each value is the row padded to five digits, the round, and 200 'v's, so value(3, 0) is
  // "00003-0-" followed by 200 v's. Each round therefore changes every value while keeping roughly
  // the same size.
  const auto value = [](int row, int round) { return fmt::format("{:05}-{}-{}", row, round, std::string(200, 'v')); };
  {
    auto txn = db.begin_write();
    auto docs = held(txn->open_table(kDocs));
    // Round 0: 400 rows committed before the range's snapshot is taken.
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(docs->insert(fmt::format("key{:05}", i), value(i, 0)));
    docs.reset();
    ASSERT_TRUE(txn->commit());
  }
  std::optional<TableRange<Text, Text>> range;
  std::uint64_t snapshot_id = 0;
  {
    auto snapshot = db.begin_read();
    snapshot_id = snapshot->snapshot_id();
    auto docs = snapshot->open_table(kDocs);
    ASSERT_TRUE(docs) << docs.error();
    // Only the range leaves this scope, while the table and the read transaction are dropped at
    // the brace.
    range.emplace(expect_ok(docs->iter()));
  }
  EXPECT_EQ(tracker_of(db).registrations(TransactionId(snapshot_id)), 1u) << "the range holds the snapshot";
  int row = 0;
  // Eight rounds each rewrite all 400 rows and then advance 25 rows, so rows 0 to 199 are read
  // between commits. The loop after this reads rows 200 to 399, all of which must still hold their
  // round-0 values.
  for (int round = 1; round <= 8; ++round) {
    auto txn = db.begin_write();
    {
      auto docs = held(txn->open_table(kDocs));
      for (int i = 0; i < 400; ++i) ASSERT_TRUE(docs->insert(fmt::format("key{:05}", i), value(i, round)));
    }
    ASSERT_TRUE(txn->commit());
    // Half a leaf's worth of rows per round, so that the cursor steps into leaves after commits.
    for (int n = 0; n < 25; ++n, ++row) {
      auto entry = range->next();
      // next() returns an expected of an optional, so the row must be neither an error nor the end
      // of the range.
      ASSERT_TRUE(entry && *entry) << "row " << row;
      EXPECT_EQ((*entry)->first, fmt::format("key{:05}", row));
      EXPECT_EQ((*entry)->second, value(row, 0)) << "row " << row << " after round " << round;
    }
  }
  for (; row < 400; ++row) {
    auto entry = range->next();
    ASSERT_TRUE(entry && *entry) << "row " << row;
    EXPECT_EQ((*entry)->second, value(row, 0)) << "row " << row;
  }
  // After row 399 the range is exhausted and next() yields an empty result.
  EXPECT_FALSE(range->next());
  range.reset();
  EXPECT_EQ(tracker_of(db).registrations(TransactionId(snapshot_id)), 0u);
}

// ---- open_table ----

using OpenTableTest = TempDirTest;

TEST_F(OpenTableTest, ASecondOpenNamesTheFirstOpenersLocation) {
  auto db = open();
  auto txn = db.begin_write();
  // __LINE__ + 1 is the line of the open_table call below, which is the caller location the error
  // is expected to record.
  const int first_line = __LINE__ + 1;
  auto first = held(txn->open_table<Text, Text>("docs"));
  ASSERT_TRUE(first->insert("a", "1"));
  auto again = txn->open_table<Text, Text>("docs");
  ASSERT_FALSE(again);
  const auto* open_error = again.error().get_if<TableError::TableAlreadyOpen>();
  ASSERT_NE(open_error, nullptr);
  EXPECT_STREQ(open_error->location.file, __FILE__);
  EXPECT_EQ(open_error->location.line, static_cast<std::uint32_t>(first_line));
  EXPECT_EQ(again.error().to_string(),
            fmt::format("Table 'docs' already opened at: {}:{}:{}", __FILE__, first_line, open_error->location.column));
  // Releasing the first handle lets the same transaction open the table again. The uncommitted row
  // written through the first handle is still there.
  first.reset();
  auto reopened = txn->open_table<Text, Text>("docs");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(expect_ok(reopened->get("a")), "1") << "the rows written through the first handle";
  EXPECT_EQ(reopened->len(), 1u);
}

TEST_F(OpenTableTest, TypeMismatchesGiveTheStoredTypesAndLeaveTheTransactionUsable) {
  auto db = open();
  {
    auto txn = db.begin_write();
    // One commit creates three tables with different key and value types. Each case below then
    // opens one of them with the wrong types.
    ASSERT_TRUE((txn->open_table<Text, ByteView>("vectors")));
    ASSERT_TRUE((txn->open_table<std::uint64_t, Text>("qa")));
    ASSERT_TRUE((txn->open_table<Text, std::uint64_t>("counter")));
    ASSERT_TRUE(txn->commit());
  }
  struct Case {
    const char* table;
    // Each case carries a write-side open and a read-side open, because both must be refused with
    // the same message.
    std::function<std::expected<void, TableError>(WriteTransaction&)> write_open;
    std::function<std::expected<void, TableError>(ReadTransaction&)> read_open;
    const char* message;
  };
  // Converts any opened handle into an expected<void> and drops the handle at once, so that opens
  // of different table types fit the same std::function.
  auto as_void = [](auto opened) -> std::expected<void, TableError> {
    if (!opened) return std::unexpected(opened.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"vectors", [&](WriteTransaction& t) { return as_void(t.open_table<Text, Text>("vectors")); },
       [&](ReadTransaction& t) { return as_void(t.open_table<Text, Text>("vectors")); },
       "vectors is of type Table<&str, &[u8]>"},
      {"qa", [&](WriteTransaction& t) { return as_void(t.open_table<Text, Text>("qa")); },
       [&](ReadTransaction& t) { return as_void(t.open_table<Text, Text>("qa")); }, "qa is of type Table<u64, &str>"},
      {"counter", [&](WriteTransaction& t) { return as_void(t.open_table<Text, ByteView>("counter")); },
       [&](ReadTransaction& t) { return as_void(t.open_table<Text, ByteView>("counter")); },
       "counter is of type Table<&str, u64>"},
  };
  for (const auto& c : cases) {
    // After the refusal, the same transaction can still open docs, insert a row keyed by the
    // case's table name, and commit. The read snapshot taken afterwards must refuse the mistyped
    // open with the identical message.
    auto txn = db.begin_write();
    auto refused = c.write_open(*txn);
    ASSERT_FALSE(refused) << c.table;
    EXPECT_EQ(refused.error().to_string(), c.message);
    EXPECT_TRUE(refused.error().is<TableError::TableTypeMismatch>());
    // Still usable, and the failed open left no handle behind.
    {
      auto other = txn->open_table<Text, Text>("docs");
      ASSERT_TRUE(other && other->insert(c.table, "ok"));
    }
    ASSERT_TRUE(txn->commit());
    auto snapshot = db.begin_read();
    auto read_refused = c.read_open(*snapshot);
    ASSERT_FALSE(read_refused) << c.table;
    EXPECT_EQ(read_refused.error().to_string(), c.message);
  }
}

// docs_data-style creation after the snapshot: kvs_data is created and committed by put after this
// snapshot began, so the snapshot answers TableDoesNotExist, not a type mismatch. A snapshot begun
// later finds the table.
TEST_F(OpenTableTest, AReaderDoesNotSeeATableCreatedAfterItsSnapshot) {
  auto db = open();
  auto snapshot = db.begin_read();
  put(db, "kvs_data", "k", "v");
  auto missing = snapshot->open_table<Text, ByteView>("kvs_data");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), TableError(TableError::TableDoesNotExist{"kvs_data"}));
  EXPECT_EQ(missing.error().to_string(), "Table 'kvs_data' does not exist");
  auto later = db.begin_read();
  EXPECT_TRUE((later->open_table<Text, Text>("kvs_data")));
}

// A table that was only opened, never written, survives the commit. It reads back with length 0,
// no value for any key, and an empty range.
TEST_F(OpenTableTest, AnEmptyNewTableKeepsItsDefinition) {
  auto db = open();
  {
    auto txn = db.begin_write();
    ASSERT_TRUE((txn->open_table<Text, ByteView>("kvs_meta")));
    ASSERT_TRUE(txn->commit());
  }
  auto snapshot = db.begin_read();
  auto t = snapshot->open_table<Text, ByteView>("kvs_meta");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->len(), 0u);
  EXPECT_EQ(expect_ok(t->get("x")), std::nullopt);
  auto range = t->iter();
  ASSERT_TRUE(range);
  EXPECT_FALSE(range->next());
}

// ---- abort ----

using AbortTest = TempDirTest;

// Walks the table's uncommitted tree from its root, accepting pending checksums, and returns the
// pages the walk lists. On a failed check it reports the error and returns an empty list.
std::vector<PageNumber> pages_of(const Database& db, Table<Text, Text>& table) {
  auto& tree = detail::Access::core(table).tree();
  auto shape = testing::check_tree(*detail::Access::mem(db), tree.get_root(), tree.layout(),
                                   testing::ChecksumRule::PendingWhileUncommitted);
  EXPECT_TRUE(shape) << shape.error();
  return shape ? shape->pages : std::vector<PageNumber>{};
}

// Keys run key00000, key00001 and so on, each with a 100-byte value. 500 rows span more than ten
// pages.
void fill(Table<Text, Text>& table, int rows) {
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(table.insert(fmt::format("key{:05}", i), std::string(100, 'v')));
}

TEST_F(AbortTest, AnAbortedTransactionsTablesAreGoneAndItsPagesReused) {
  // Runs once with an explicit abort and once with a plain drop. Each pass uses its own file, so
  // both start from the same allocator state.
  for (const bool explicit_abort : {true, false}) {
    SCOPED_TRACE(explicit_abort ? "abort" : "drop");
    const auto name = explicit_abort ? "abort.pelm" : "drop.pelm";
    auto db = open(name);
    std::vector<PageNumber> aborted_pages;
    {
      auto txn = db.begin_write();
      auto table = held(txn->open_table(kDocs));
      fill(*table, 500);
      aborted_pages = pages_of(db, *table);
      ASSERT_GT(aborted_pages.size(), 10u);
      table.reset();
      if (explicit_abort) {
        ASSERT_TRUE(txn->abort());
      }
    }
    // Whichever way the write ended, its newly created table does not exist for a later snapshot.
    auto snapshot = db.begin_read();
    auto gone = snapshot->open_table(kDocs);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is<TableError::TableDoesNotExist>());
    snapshot = db.begin_read();

    auto txn = db.begin_write();
    auto table = held(txn->open_table(kDocs));
    fill(*table, 500);
    // The same 500 rows written again receive exactly the same page numbers in the same order, so
    // the aborted transaction's pages went back to the allocator.
    EXPECT_EQ(pages_of(db, *table), aborted_pages) << "the same pages are handed out again";
    table.reset();
    ASSERT_TRUE(txn->commit());
  }
}

TEST_F(AbortTest, AbortingAnUnchangedTransactionWritesNothing) {
  auto db = open();
  put(db, "docs", "a", "1");
  // Snapshot of the whole file after the last real commit, compared below against the file after
  // the abort.
  const Bytes before = read_file(path());
  auto txn = db.begin_write();
  auto aborted = txn->abort();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(AbortTest, AnAbortClosesTablesLeftOpen) {
  // The "threadsafe" style makes each death test re-execute the test binary for its child process,
  // instead of forking a process that has a database open.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto db = open();
  auto txn = db.begin_write();
  auto table = held(txn->open_table(kDocs));
  ASSERT_TRUE(table->insert("a", "1"));
  ASSERT_TRUE(txn->abort());
  // After the abort, any use of the still-held handle ends the process with this message.
  EXPECT_DEATH((void)table->insert("b", "2"), "Table 'docs' used after its transaction ended");
  table.reset();
  // The insert of a was aborted, so docs never existed.
  EXPECT_EQ(read(db, "docs", "a"), std::nullopt);
}

// ---- commit ----

using CommitTest = TempDirTest;

TEST_F(CommitTest, ACommitKeepsWhatTablesStillOpenWrote) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto db = open();
  auto txn = db.begin_write();
  auto docs = held(txn->open_table(kDocs));
  auto meta = held(txn->open_table<Text, ByteView>("meta"));
  ASSERT_TRUE(docs->insert("a", "1"));
  const Bytes blob = {1, 2, 3};
  ASSERT_TRUE(meta->insert("a", bv(blob)));
  // The commit succeeds while docs and meta are still held, and both tables' rows are kept.
  auto committed = txn->commit();
  ASSERT_TRUE(committed) << committed.error();
  // The handle outlives its transaction, so a read through it ends the process.
  EXPECT_DEATH((void)docs->get("a"), "Table 'docs' used after its transaction ended");
  docs.reset();
  meta.reset();
  EXPECT_EQ(read(db, "docs", "a"), "1");
  auto snapshot = db.begin_read();
  EXPECT_EQ(expect_ok(snapshot->open_table<Text, ByteView>("meta")->get("a")), blob);
}

TEST_F(CommitTest, ATableIsNotChangedWhileItsRangeIsAlive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto db = open();
  auto txn = db.begin_write();
  auto docs = held(txn->open_table(kDocs));
  fill(*docs, 10);
  {
    auto range = docs->iter();
    ASSERT_TRUE(range);
    // A change to the table while one of its ranges is alive is fatal, and the message states how
    // many ranges are alive.
    EXPECT_DEATH((void)docs->remove("key00001"), "Table 'docs' changed while 1 of its ranges are alive");
  }
  // The way the stores clear a table: collect the keys, release the range, then remove.
  std::vector<std::string> keys;
  {
    auto range = docs->iter();
    for (auto& entry : *range) keys.push_back(expect_ok(std::move(entry)).first);
  }
  // remove returns true for a key that was present. Once the table is emptied, removing again
  // returns false.
  for (const auto& key : keys) EXPECT_EQ(docs->remove(key), true);
  EXPECT_EQ(docs->len(), 0u);
  EXPECT_EQ(docs->remove("key00001"), false);
}

// A commit that only opened a table still becomes the last committed transaction with its own id,
// but leaves the data root as it was.
TEST_F(CommitTest, ACommitThatChangedNothingStillTakesTheNextSlot) {
  auto db = open();
  put(db, "docs", "a", "1");
  const auto& mem = detail::Access::mem(db);
  const auto data_root = mem->get_data_root();
  auto txn = db.begin_write();
  const std::uint64_t id = txn->id();
  {
    auto untouched = txn->open_table(kDocs);  // opened and released unchanged
  }
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(mem->get_last_committed_transaction_id(), TransactionId(id));
  EXPECT_EQ(mem->get_data_root(), data_root) << "nothing rewritten for an unchanged table";
  EXPECT_EQ(read(db, "docs", "a"), "1");
}

TEST_F(CommitTest, TableOperationsAnswerWithOwnedValuesAndBooleans) {
  auto db = open();
  auto txn = db.begin_write();
  auto qa = txn->open_table<std::uint64_t, Text>("qa");
  EXPECT_EQ(qa->len(), 0u);
  // insert returns whether it replaced an existing value: false for a new key, true for a
  // replacement.
  EXPECT_EQ(qa->insert(7, "seven"), false) << "a new key";
  EXPECT_EQ(qa->insert(7, "SEVEN"), true) << "a replaced value";
  EXPECT_EQ(qa->len(), 1u);
  EXPECT_EQ(expect_ok(qa->get(7)), "SEVEN");
  EXPECT_EQ(expect_ok(qa->get(8)), std::nullopt);
  for (std::uint64_t k : {300u, 2u, 1000000u}) ASSERT_TRUE(qa->insert(k, fmt::format("{}", k)));
  std::vector<std::uint64_t> order;
  {
    auto range = qa->iter();
    while (auto entry = range->next()) order.push_back(expect_ok(std::move(*entry)).first);
  }
  // Keys come back in numeric order, whereas decimal text would sort "1000000" before "2".
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 7, 300, 1000000})) << "u64 keys in numeric order";
  EXPECT_EQ(qa->remove(7), true);
  EXPECT_EQ(qa->remove(7), false);
  EXPECT_EQ(qa->len(), 3u);

  auto cache = txn->open_table<ByteView, ByteView>("embedding_cache");
  const Bytes key = {0, 255, 1};
  const Bytes value(5000, 9);  // larger than a page
  ASSERT_TRUE(cache->insert(bv(key), bv(value)));
  EXPECT_EQ(expect_ok(cache->get(bv(key))), value);
}

// A range-for loop decodes each entry into the previous one's buffers: entries that grow, shrink
// or empty must still come out whole.
TEST_F(CommitTest, ARangeForLoopYieldsEveryEntryWhole) {
  auto db = open();
  // Consecutive entries alternate long and short keys and values, including an empty value, so
  // each decode must grow or shrink the buffers left by the previous entry.
  const std::vector<std::pair<Bytes, Bytes>> entries = {
      {Bytes(300, 1), Bytes(5000, 2)}, {Bytes{2}, Bytes{}},     {Bytes(40, 3), Bytes{4, 5, 6}},
      {Bytes{4, 0}, Bytes(200, 7)},    {Bytes(9, 5), Bytes{8}},
  };
  {
    auto txn = db.begin_write();
    {
      auto bytes = txn->open_table<ByteView, ByteView>("bytes");
      auto text = txn->open_table<Text, Text>("text");
      for (const auto& [k, v] : entries) {
        ASSERT_TRUE(bytes->insert(bv(k), bv(v)));
        ASSERT_TRUE(text->insert(std::string(k.size(), 'k'), std::string(v.size(), 'v')));
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  auto snapshot = db.begin_read();
  auto bytes = snapshot->open_table<ByteView, ByteView>("bytes");
  auto text = snapshot->open_table<Text, Text>("text");

  std::vector<std::pair<Bytes, Bytes>> want = entries;
  // Sorting the pairs orders them by key bytes, which is the order the range is expected to yield.
  std::sort(want.begin(), want.end());
  std::vector<std::pair<Bytes, Bytes>> got;
  auto range = bytes->iter();
  for (auto& item : *range) got.push_back(expect_ok(std::move(item)));
  EXPECT_EQ(got, want);
  // Copied this time: each entry reuses the loop's buffers, longer and shorter than the last.
  std::vector<std::pair<Bytes, Bytes>> got_copied;
  auto copied_range = bytes->iter();
  for (auto& item : *copied_range) got_copied.push_back(expect_ok(item));
  EXPECT_EQ(got_copied, want);

  std::vector<std::pair<std::string, std::string>> want_text;
  // Text keys are 'k' repeated to each key's length, so they sort by length: 1, 2, 9, 40, 300
  // characters.
  for (const auto& [k, v] : entries) want_text.emplace_back(std::string(k.size(), 'k'), std::string(v.size(), 'v'));
  std::sort(want_text.begin(), want_text.end());
  std::vector<std::pair<std::string, std::string>> got_text;
  auto text_range = text->iter();
  for (auto& item : *text_range) got_text.push_back(expect_ok(item));  // copied: the loop keeps its buffers
  EXPECT_EQ(got_text, want_text);
}

// ---- entry size limits ----

// Address space that reads as zeros and is never touched: long items without allocating them.
class ReservedBytes {
 public:
  explicit ReservedBytes(std::size_t size) : size_(size) {
    // A private, anonymous, read-only mapping created with MAP_NORESERVE reserves no memory, and
    // its pages read as zero, so gigabyte-long keys and values cost only address space.
    data_ = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~ReservedBytes() {
    // Unmaps only if the mapping succeeded; ok() reports the same condition.
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  bool ok() const { return data_ != MAP_FAILED; }
  ByteView bytes(std::size_t n) const { return {static_cast<const std::uint8_t*>(data_), n}; }
  std::string_view text(std::size_t n) const { return {static_cast<const char*>(data_), n}; }

 private:
  void* data_;
  std::size_t size_;
};

using SizeLimitTest = TempDirTest;

TEST_F(SizeLimitTest, OversizedEntriesAreRefusedWithTheirLengthAndTouchNothing) {
  // 5 GiB of address space covers the largest single item below, which is 3221225473 bytes.
  ReservedBytes reserved(std::size_t{5} << 30);
  ASSERT_TRUE(reserved.ok());
  auto db = open();
  auto txn = db.begin_write();
  auto blobs = held(txn->open_table<Text, ByteView>("vectors"));
  ASSERT_TRUE(blobs->insert("small", reserved.bytes(10)));
  struct Case {
    std::size_t key;
    std::size_t value;
    const char* message;
  };
  // 3221225472 bytes is exactly 3 GiB. The limit applies to key plus value: in the third case the
  // value alone is 3 GiB, but 805306369 + 3221225472 = 4026531841 is reported. The message says
  // "value" even when the key is the long item.
  const std::vector<Case> cases = {
      {5, 3221225473, "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {3221225473, 5, "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {805306369, 3221225472, "The value (length=4026531841) being inserted exceeds the maximum of 3GiB"},
  };
  for (const auto& c : cases) {
    auto refused = blobs->insert(reserved.text(c.key), reserved.bytes(c.value));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<StorageError::ValueTooLarge>());
    EXPECT_EQ(refused.error().to_string(), c.message);
  }
  // Only "small" was stored. None of the refused inserts left an entry.
  EXPECT_EQ(blobs->len(), 1u);
  blobs.reset();
  ASSERT_TRUE(txn->commit()) << "a refused entry does not spoil the transaction";
}

}  // namespace
}  // namespace pelm::test
