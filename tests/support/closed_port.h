#pragma once
// A loopback TCP port that refuses connections, for a peer that is not there.
#include <string>

namespace kavo::testing {

// Bound but never listening, and held so that nothing else can take the port while the
// object lives. Throws std::runtime_error when no port can be bound.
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
