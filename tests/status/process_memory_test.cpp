// The resident-memory figure: the statm parser over literal texts, and the live reading.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/stats.h"

namespace kavo::api::stats {
namespace {

TEST(StatmParser, SecondFieldTimesThePageSize) {
  struct Case {
    std::string text;
    std::uint64_t page_size;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"1 678 3 4 5 6 7\n", 4096, 678ull * 4096},
      {"1 678 3 4 5 6 7\n", 65536, 678ull * 65536},
      {"1 +678 3", 4096, 678ull * 4096},
      {"1 0678 3", 4096, 678ull * 4096},
      {"1\t678\t3", 4096, 678ull * 4096},
      {"  \n 1   678", 4096, 678ull * 4096},
      {"1 0", 4096, 0},
      {"1 18446744073709551615", 1, 18446744073709551615ull},
      {"x 4", 4096, 4 * 4096},  // only the second field is read
      {"1\u00A0678\u3000"
       "3",
       4096, 678ull * 4096},  // White_Space beyond ASCII separates too
      // Failures give 0.
      {"", 4096, 0},
      {"   \n", 4096, 0},
      {"1", 4096, 0},
      {"1 -678", 4096, 0},
      {"1 67x8", 4096, 0},
      {"1 678.0", 4096, 0},
      {"1 ++678", 4096, 0},
      {"1 +", 4096, 0},
      {"1 678\xC2", 4096, 0},
      {"1 18446744073709551616", 1, 0},
      {"1 4503599627370496", 4096, 0},  // 2^52 pages of 2^12 bytes: past 2^64
      {"1 678 \xFF\n", 4096, 0},        // not UTF-8, even outside the field
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(resident_bytes_from_statm(tc.text, tc.page_size), tc.bytes);
  }
}

TEST(ProcessMemory, ANonZeroWholeNumberOfSystemPages) {
  const std::uint64_t bytes = get_process_memory();
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(bytes % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
}

}  // namespace
}  // namespace kavo::api::stats
