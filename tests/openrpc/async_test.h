#pragma once
// Helpers for tests that drive coroutines (run_on, from tests/support) and talk over Unix sockets.
#include <string>

#include <boost/asio/io_context.hpp>

#include "coroutine_run.h"
#include "test_files.h"

namespace kavo_test {

namespace asio = boost::asio;

// A fresh directory (tests/support's TempDir) whose files are named by string.
class TempDir {
 public:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  kavo::testing::TempDir dir_{"kavo-t"};
};

}  // namespace kavo_test
