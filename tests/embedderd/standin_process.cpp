/*
 * Builds a path unique per process and per object under TMPDIR, or /tmp when it is unset or empty,
 * removes any leftover file there on construction and again on destruction, and reads its complete
 * lines through complete_lines.
 */
#include "standin_process.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "test_files.h"

namespace kavo::testing {

TempFile::TempFile(const std::string& stem) {
  static std::atomic<int> counter{0};
  const char* dir = std::getenv("TMPDIR");
  path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kavo_" + stem + "_" +
          std::to_string(getpid()) + "_" + std::to_string(counter++);
  std::remove(path_.c_str());
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

std::vector<std::string> TempFile::lines() const { return complete_lines(path_); }

}  // namespace kavo::testing
