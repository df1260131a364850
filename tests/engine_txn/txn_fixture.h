// Shared helpers of the transaction tests: a scratch directory per test, file probes, the page
// offsets of an open database and short names for the table types the stores use.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database_access.h"
#include "pelm/database.h"
#include "pelm/testing/simulated_disk.h"

namespace pelm::test {

using Bytes = std::vector<std::uint8_t>;
using Text = std::string_view;

inline ByteView bv(const Bytes& b) { return {b.data(), b.size()}; }

// A directory of its own for each test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("pelm_txn_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path path(const char* name = "test.pelm") const { return dir_ / name; }

  Database open(const char* name = "test.pelm") {
    auto db = Database::create(path(name));
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
  }

  std::filesystem::path dir_;
};

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Byte 9 of the header: bit 1 recovery_required, bit 2 two_phase_commit.
inline std::uint8_t header_flags(const std::filesystem::path& p) { return read_file(p).at(9); }

// Where a page lies in the file of an open database.
inline std::uint64_t page_offset(const Database& db, PageNumber page) {
  const auto layout = detail::Access::mem(db)->layout();
  return page
      .address_range(layout.page_size(), layout.full_region_layout().len(),
                     layout.full_region_layout().data_section_offset())
      .offset;
}

inline TransactionTracker& tracker_of(const Database& db) { return *detail::Access::tracker(db); }

// A table handle that the test can release early (reset) or keep past its scope.
template <class T, class E>
std::optional<T> held(std::expected<T, E> opened) {
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened) return std::nullopt;
  return std::optional<T>(std::move(*opened));
}

template <class T>
T expect_ok(std::expected<T, StorageError> result) {
  EXPECT_TRUE(result.has_value()) << result.error();
  return std::move(*result);
}

}  // namespace pelm::test
