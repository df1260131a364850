#pragma once
// The files a test works with: a scratch directory of its own, and whole-file reads and writes.
#include <filesystem>
#include <string>
#include <vector>

namespace kavo::testing {

// A fresh directory, removed with everything in it when the object goes. It is made under /tmp
// whatever TMPDIR says: tests put Unix sockets in it, whose paths must stay under 108 bytes.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "kavo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

// The whole file, byte for byte; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file's content, creating its directory first.
void write_file(const std::filesystem::path& path, const std::string& content);

// The lines of a file another process appends lines to (a record file), without the newline
// each ends in; a last line not yet ended is still being written and is left out.
std::vector<std::string> complete_lines(const std::filesystem::path& path);

}  // namespace kavo::testing
