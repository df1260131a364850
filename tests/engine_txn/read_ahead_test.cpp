// Read-ahead over a real file: a scan from a cold cache fetches most pages in batches, a short
// range and point lookups read nothing ahead, and a backend that cannot read ahead (or fails to)
// changes no result.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "page_store/file_backend.h"
#include "txn_fixture.h"

namespace pelm::test {
namespace {

constexpr TableDefinition<std::uint64_t, std::string_view> kRows("rows");
constexpr std::uint64_t kRowCount = 40000;

std::string value_of(std::uint64_t i) { return std::string(60 + i % 80, static_cast<char>('a' + i % 26)); }

struct Counts {
  std::atomic<std::uint64_t> reads{0};             // read() calls
  std::atomic<std::uint64_t> read_ahead_calls{0};  // read_ahead() calls
  std::atomic<std::uint64_t> pages_read_ahead{0};  // pages they asked for
};

// A file backend that counts reads, and can refuse to read ahead.
class CountingBackend final : public StorageBackend {
 public:
  CountingBackend(std::unique_ptr<StorageBackend> inner, std::shared_ptr<Counts> counts, bool read_ahead)
      : inner_(std::move(inner)), counts_(std::move(counts)), read_ahead_(read_ahead) {}
  std::string describe() const override { return inner_->describe(); }
  std::expected<std::uint64_t, IoError> len() override { return inner_->len(); }
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::size_t len) override {
    ++counts_->reads;
    return inner_->read(offset, len);
  }
  std::expected<void, IoError> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  std::expected<void, IoError> sync_data(bool eventual) override { return inner_->sync_data(eventual); }
  std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return inner_->write(offset, data);
  }
  void read_ahead(std::span<PageRead> reads) override {
    ++counts_->read_ahead_calls;
    counts_->pages_read_ahead += reads.size();
    if (read_ahead_) inner_->read_ahead(reads);
  }

 private:
  std::unique_ptr<StorageBackend> inner_;
  std::shared_ptr<Counts> counts_;
  bool read_ahead_;
};

class ReadAheadTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto db = open();
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = txn->open_table(kRows);
      ASSERT_TRUE(table.has_value());
      for (std::uint64_t i = 0; i < kRowCount; ++i) ASSERT_TRUE(table->insert(i * 3, value_of(i)).has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  }

  // Whether this kernel lets a file read ahead (through io_uring; without it nothing is read ahead).
  bool file_reads_ahead() {
    auto file = FileBackend::open(path());
    EXPECT_TRUE(file.has_value());
    std::vector<std::uint8_t> page(4096);
    std::vector<StorageBackend::PageRead> reads{{0, page}};
    (*file)->read_ahead(reads);
    return (*file)->reads_ahead_with_io_uring();
  }

  // The database reopened over a counting backend: its cache starts empty.
  Database reopen(bool read_ahead = true) {
    auto file = FileBackend::open(path());
    EXPECT_TRUE(file.has_value());
    auto db = Builder{}.create_with_backend(std::make_unique<CountingBackend>(std::move(*file), counts_, read_ahead));
    EXPECT_TRUE(db.has_value()) << db.error();
    counts_->reads = 0;
    counts_->read_ahead_calls = 0;
    counts_->pages_read_ahead = 0;
    return std::move(*db);
  }

  // Scans the whole table, checking every row.
  static void expect_full_scan(const Database& db) {
    auto txn = db.begin_read();
    ASSERT_TRUE(txn.has_value());
    auto table = txn->open_table(kRows);
    ASSERT_TRUE(table.has_value());
    auto range = table->iter();
    ASSERT_TRUE(range.has_value());
    std::uint64_t i = 0;
    for (auto& item : *range) {
      ASSERT_TRUE(item.has_value()) << item.error();
      ASSERT_EQ(item->first, i * 3);
      ASSERT_EQ(item->second, value_of(i));
      ++i;
    }
    EXPECT_EQ(i, kRowCount);
  }

  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

TEST_F(ReadAheadTest, AColdScanFetchesMostPagesInBatches) {
  if (!file_reads_ahead()) GTEST_SKIP() << "io_uring is refused here: nothing is read ahead";
  auto db = reopen();
  expect_full_scan(db);
  // Hundreds of leaves: all but the first few of each window arrive through read-ahead.
  EXPECT_GT(counts_->pages_read_ahead.load(), 400u);
  EXPECT_LT(counts_->reads.load(), counts_->pages_read_ahead.load() / 8);
  EXPECT_LT(counts_->read_ahead_calls.load(), counts_->pages_read_ahead.load() / 8);

  // A second scan finds every page cached.
  const std::uint64_t reads = counts_->reads;
  const std::uint64_t batches = counts_->read_ahead_calls;
  expect_full_scan(db);
  EXPECT_EQ(counts_->reads.load(), reads);
  EXPECT_EQ(counts_->read_ahead_calls.load(), batches);
}

TEST_F(ReadAheadTest, WithoutReadAheadTheScanReadsEachPageItselfAndYieldsTheSame) {
  auto db = reopen(/*read_ahead=*/false);
  expect_full_scan(db);
  EXPECT_GT(counts_->reads.load(), 400u);
}

TEST_F(ReadAheadTest, PointLookupsAndAnEarlyStopReadLittleAhead) {
  auto db = reopen();
  auto txn = db.begin_read();
  ASSERT_TRUE(txn.has_value());
  auto table = txn->open_table(kRows);
  ASSERT_TRUE(table.has_value());
  for (std::uint64_t i : {std::uint64_t{0}, std::uint64_t{7777}, kRowCount - 1}) {
    auto found = table->get(i * 3);
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(**found, value_of(i));
  }
  EXPECT_EQ(counts_->read_ahead_calls.load(), 0u);

  // A scan stopped after a few rows has read at most one window ahead.
  auto range = table->iter();
  ASSERT_TRUE(range.has_value());
  int rows = 0;
  for (auto& item : *range) {
    ASSERT_TRUE(item.has_value());
    if (++rows == 10) break;
  }
  EXPECT_LE(counts_->pages_read_ahead.load(), 32u);
}

}  // namespace
}  // namespace pelm::test
