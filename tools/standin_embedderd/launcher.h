#pragma once
// Runs the stand-in embedder daemon as a child process, for tests and benchmarks.
//
//   standin::DaemonProcess daemon({"--fail-health", "2"});
//   auto client = kavo::EmbedderdClient::create(daemon.url());
//
// Unless the arguments say otherwise the daemon binds a free loopback port
// ("--listen 127.0.0.1:0"); the constructor waits for its "listening on HOST:PORT" line and
// throws std::runtime_error when the daemon does not start. The destructor sends SIGTERM and
// reaps the process. Link `standin_embedderd_launcher`.
#include <sys/types.h>

#include <string>
#include <vector>

namespace standin {

class DaemonProcess {
 public:
  explicit DaemonProcess(std::vector<std::string> args = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
  std::string url() const { return "http://" + address_; }
  pid_t pid() const { return pid_; }

  // The path of the standin_embedderd executable this launcher starts.
  static const char* executable();

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace standin
