// Reads from a cold cache over a real file: a full scan yields every row and leaves the pages
// cached, so a second scan reads nothing from the file; point lookups and a scan stopped early read
// only the pages on their way, never the rest of the table.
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

// A file backend that counts its reads.
class CountingBackend final : public StorageBackend {
 public:
  CountingBackend(std::unique_ptr<StorageBackend> inner, std::shared_ptr<std::atomic<std::uint64_t>> reads)
      : inner_(std::move(inner)), reads_(std::move(reads)) {}
  std::string describe() const override { return inner_->describe(); }
  std::expected<std::uint64_t, IoError> len() override { return inner_->len(); }
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::size_t len) override {
    ++*reads_;
    return inner_->read(offset, len);
  }
  std::expected<void, IoError> read_into(std::uint64_t offset, std::span<std::uint8_t> into) override {
    ++*reads_;
    return inner_->read_into(offset, into);
  }
  std::expected<void, IoError> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  std::expected<void, IoError> sync_data(bool eventual) override { return inner_->sync_data(eventual); }
  std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return inner_->write(offset, data);
  }

 private:
  std::unique_ptr<StorageBackend> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> reads_;
};

class ColdScanTest : public TempDirTest {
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

  // The database reopened over a counting backend: its cache starts empty.
  Database reopen() {
    auto file = FileBackend::open(path());
    EXPECT_TRUE(file.has_value());
    auto db = Builder{}.create_with_backend(std::make_unique<CountingBackend>(std::move(*file), reads_));
    EXPECT_TRUE(db.has_value()) << db.error();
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

  std::uint64_t reads() const { return reads_->load(); }

  std::shared_ptr<std::atomic<std::uint64_t>> reads_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(ColdScanTest, AScanFromAColdCacheYieldsEveryRowAndASecondOneReadsNothing) {
  auto db = reopen();
  const std::uint64_t before = reads();
  expect_full_scan(db);
  // Hundreds of leaves, each read from the file once.
  EXPECT_GT(reads() - before, 400u);

  const std::uint64_t after_first = reads();
  expect_full_scan(db);
  EXPECT_EQ(reads(), after_first);
}

TEST_F(ColdScanTest, PointLookupsAndAnEarlyStopReadOnlyThePagesOnTheirWay) {
  auto db = reopen();
  auto txn = db.begin_read();
  ASSERT_TRUE(txn.has_value());
  auto table = txn->open_table(kRows);
  ASSERT_TRUE(table.has_value());
  std::uint64_t before = reads();
  for (std::uint64_t i : {std::uint64_t{0}, std::uint64_t{7777}, kRowCount - 1}) {
    auto found = table->get(i * 3);
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(**found, value_of(i));
  }
  // Three paths from the root of a tree a few levels deep.
  EXPECT_LE(reads() - before, 12u);

  // A scan stopped after 10 rows: the paths to its first and last leaf, and a leaf or two.
  before = reads();
  auto range = table->iter();
  ASSERT_TRUE(range.has_value());
  int rows = 0;
  for (auto& item : *range) {
    ASSERT_TRUE(item.has_value());
    if (++rows == 10) break;
  }
  EXPECT_LE(reads() - before, 12u);
}

}  // namespace
}  // namespace pelm::test
