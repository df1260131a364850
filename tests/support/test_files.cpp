/*
 * TempDir fills a mkdtemp pattern in place and removes the whole tree on destruction, ignoring
 * errors. The file helpers use binary streams, and complete_lines splits what read_file returns.
 */
#include "test_files.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavo::testing {

TempDir::TempDir(const std::string& stem) {
  std::string pattern = "/tmp/" + stem + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> complete_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    // getline sets eof only on a line with no newline after it: "a\nb" keeps "a" and drops "b",
    // while "a\nb\n" keeps both.
    if (in.eof()) break;  // no newline after it yet
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace kavo::testing
