#pragma once
// Runs the stand-in embedder daemon as a child process for the length of a test.
//
//   StandinEmbedderd daemon({"--fail-health", "2"});
//   client = EmbedderdClient::create(daemon.url());
//
// The daemon binds a free port ("--listen 127.0.0.1:0" unless the arguments say
// otherwise); the constructor waits for its "listening on HOST:PORT" line. The destructor
// sends SIGTERM and reaps it.
#include <sys/types.h>

#include <string>
#include <vector>

namespace kavo::testing {

class StandinEmbedderd {
 public:
  explicit StandinEmbedderd(std::vector<std::string> args = {});
  ~StandinEmbedderd();
  StandinEmbedderd(const StandinEmbedderd&) = delete;
  StandinEmbedderd& operator=(const StandinEmbedderd&) = delete;

  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
  std::string url() const { return "http://" + address_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A file name under the test's temporary directory, removed when the object goes.
class TempFile {
 public:
  explicit TempFile(const std::string& stem);
  ~TempFile();
  const std::string& path() const { return path_; }
  std::vector<std::string> lines() const;

 private:
  std::string path_;
};

}  // namespace kavo::testing

namespace kavo::testing {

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
