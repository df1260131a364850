#pragma once
// A client connection that sends one request over a Unix socket and is then only asked
// whether a reply has started to arrive.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "unix_socket.h"

namespace kavo::testing {

class PendingRequest {
 public:
  PendingRequest(const std::string& socket_path, const std::string& request) {
    fd_ = connect_unix(socket_path);
    connected_ = fd_ >= 0 && ::write(fd_, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  }
  ~PendingRequest() {
    if (fd_ >= 0) ::close(fd_);
  }
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  bool sent() const { return connected_; }
  bool answered(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // What has arrived so far (one read).
  std::string received() const {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace kavo::testing
