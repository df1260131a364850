/*
 * Checks that os_error_text gives the C library's message for an errno value, then its number,
 * also for zero and unknown codes.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "kbase/os_error.h"

namespace kbase {
namespace {

TEST(OsError, MessageThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(0), "Success (os error 0)");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

}  // namespace
}  // namespace kbase
