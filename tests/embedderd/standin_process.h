#pragma once
// Test fixtures around the stand-in embedder daemon: the daemon process itself, a record
// file, and a port that refuses connections.
#include <string>
#include <vector>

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

// A loopback TCP port that refuses connections: bound but never listening, and held so
// that nothing else can take it while the object lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  unsigned port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

}  // namespace kavo::testing
