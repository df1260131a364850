#pragma once
// Test fixtures around the stand-in embedder daemon: the daemon process itself, a record
// file, and (from tests/support) a port that refuses connections.
#include <string>
#include <vector>

#include "closed_port.h"
#include "launcher.h"

namespace kavo::testing {

// The stand-in embedder daemon as a child process (see launcher.h).
using StandinEmbedderd = standin::DaemonProcess;

// A file name under the test's temporary directory, removed when the object goes.
class TempFile {
 public:
  explicit TempFile(const std::string& stem);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  std::vector<std::string> lines() const;

 private:
  std::string path_;
};

}  // namespace kavo::testing
