// The file backend over real files: the lock, short reads, length changes, and a page store on it.
#include "page_store/file_backend.h"

#include <unistd.h>

#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_store/transactional_memory.h"

namespace pelm {
namespace {

// Each test gets its own directory, named after the process id and the test name, so parallel runs
// and separate tests never share a file.
class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pelm_file_backend_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left behind by an earlier run that ended before TearDown ran.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path path(const char* name) const { return dir_ / name; }

  std::filesystem::path dir_;
};

TEST_F(FileBackendTest, ReadsWritesAndLengths) {
  auto backend = FileBackend::open(path("a.pelm"));
  ASSERT_TRUE(backend.has_value()) << backend.error();
  auto& b = **backend;
  // A new file starts empty.
  EXPECT_EQ(b.len(), 0u);
  const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
  // Writing 5 bytes at offset 4096 extends the file to 4101 bytes, and the untouched bytes before
  // the data read back as zeros.
  ASSERT_TRUE(b.write(4096, data).has_value());
  EXPECT_EQ(b.len(), 4101u);
  EXPECT_EQ(b.read(4096, 5), data);
  EXPECT_EQ(b.read(0, 3), (std::vector<std::uint8_t>{0, 0, 0}));
  ASSERT_TRUE(b.set_len(8192).has_value());
  EXPECT_EQ(b.len(), 8192u);
  EXPECT_EQ(b.read(8190, 2), (std::vector<std::uint8_t>{0, 0}));
  // Shrinking to 4098 keeps the first two data bytes and drops the other three.
  ASSERT_TRUE(b.set_len(4098).has_value());
  EXPECT_EQ(b.read(4096, 2), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(b.sync_data(false).has_value());
  EXPECT_TRUE(b.sync_data(true).has_value());
  // Only the prefix is checked, because the descriptor number differs from run to run.
  EXPECT_NE(b.describe().find("FileBackend { file: File { fd: "), std::string::npos);
}

TEST_F(FileBackendTest, AGatheredWritePutsItsPiecesOneAfterAnother) {
  auto backend = FileBackend::open(path("a.pelm"));
  ASSERT_TRUE(backend.has_value());
  // More pieces than one pwritev takes, an empty one among them.
  std::vector<std::vector<std::uint8_t>> pieces;
  // Piece 7 is empty and every other piece has 3 bytes equal to i truncated to a byte, so the file
  // ends at 100 + 1499 * 3 = 4597.
  for (int i = 0; i < 1500; ++i) pieces.emplace_back(i == 7 ? 0 : 3, static_cast<std::uint8_t>(i));
  std::vector<std::span<const std::uint8_t>> views(pieces.begin(), pieces.end());
  ASSERT_TRUE((*backend)->write_gathered(100, views).has_value());
  // The 100 leading zeros are the gap before offset 100 in a file that started empty.
  std::vector<std::uint8_t> expected(100, 0);
  for (const auto& piece : pieces) expected.insert(expected.end(), piece.begin(), piece.end());
  EXPECT_EQ((*backend)->len(), expected.size());
  EXPECT_EQ((*backend)->read(0, expected.size()), expected);
}

TEST_F(FileBackendTest, ReadingPastTheEndFails) {
  auto backend = FileBackend::open(path("a.pelm"));
  ASSERT_TRUE(backend.has_value());
  ASSERT_TRUE((*backend)->write(0, std::vector<std::uint8_t>(10, 1)).has_value());
  // Bytes 5..15 of a 10-byte file: only 5 are available, and the read fails as UnexpectedEof
  // rather than returning a partial buffer.
  auto r = (*backend)->read(5, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer");
  EXPECT_EQ(r.error().kind(), IoError::Kind::UnexpectedEof);
}

TEST_F(FileBackendTest, ALengthBeyondTheSignedRangeIsInvalidInput) {
  auto backend = FileBackend::open(path("a.pelm"));
  ASSERT_TRUE(backend.has_value());
  // One past the largest int64_t is refused with an InvalidInput error.
  auto r = (*backend)->set_len(std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(StorageError::io(r.error()).to_string(), "I/O error: invalid input");
}

TEST_F(FileBackendTest, TheLockIsExclusiveUntilTheBackendIsDropped) {
  auto first = FileBackend::open(path("a.pelm"));
  ASSERT_TRUE(first.has_value());
  // While the first backend is alive, opening the same path fails with DatabaseAlreadyOpen, a
  // DatabaseError rather than an I/O error.
  auto second = FileBackend::open(path("a.pelm"));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<DatabaseError::DatabaseAlreadyOpen>());
  EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  // Destroying the first backend releases the lock, so the next open succeeds.
  first->reset();
  EXPECT_TRUE(FileBackend::open(path("a.pelm")).has_value());
}

TEST_F(FileBackendTest, OpenFailuresAreIoErrors) {
  // Open does not create missing parent directories; the failure carries ENOENT, code 2.
  auto r = FileBackend::open(path("missing/dir/a.pelm"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "I/O error: No such file or directory (os error 2)");
}

TEST_F(FileBackendTest, APageStoreOnAFileReopensAfterItsCleanClose) {
  // Declared outside the block so it is still available after the store is destroyed, for the
  // checks on reopen.
  PageNumber page;
  {
    auto backend = FileBackend::open(path("db.pelm"));
    ASSERT_TRUE(backend.has_value());
    auto mem = TransactionalMemory::open(std::move(*backend));
    ASSERT_TRUE(mem.has_value()) << mem.error();
    ASSERT_TRUE((*mem)->begin_writable().has_value());
    // Starting the first write transaction gives the file the new-file length 1589248, the same
    // value DatabaseLayout::calculate gives in the format tests.
    EXPECT_EQ(std::filesystem::file_size(path("db.pelm")), 1589248u);
    auto policy = PageTrackerPolicy::ignore();
    auto p = (*mem)->allocate(100, policy);
    ASSERT_TRUE(p.has_value());
    page = p->page_number();
    p->memory_mut()[0] = 0xEE;
    // Assigning an error value destroys the page handle, so no handle to the page is held when
    // commit runs.
    p = std::unexpected(StorageError::previous_io());
    ASSERT_TRUE((*mem)
                    ->commit(BtreeHeader{page, 0, 1}, std::nullopt, std::nullopt, TransactionId(1), false, false)
                    .has_value());
    // Still locked while the store lives.
    EXPECT_FALSE(FileBackend::open(path("db.pelm")).has_value());
  }
  auto backend = FileBackend::open(path("db.pelm"));
  ASSERT_TRUE(backend.has_value());
  auto mem = TransactionalMemory::open(std::move(*backend));
  ASSERT_TRUE(mem.has_value()) << mem.error();
  // A clean close leaves nothing to recover, and the committed root page and its 0xEE byte read
  // back.
  EXPECT_FALSE((*mem)->needs_recovery());
  EXPECT_EQ((*mem)->get_data_root()->root, page);
  EXPECT_EQ((*mem)->get_page_extended(page, PageHint::Clean)->memory()[0], 0xEE);
}

}  // namespace
}  // namespace pelm
