#pragma once
// The real kavo_embedder as child processes of a test, each on a fresh home and data directory,
// all against one stand-in embedder daemon. Link `kavo_test_server`.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavo_server.h"
#include "launcher.h"
#include "test_files.h"

namespace kavo::testing {

class ServerProcesses {
 public:
  // Starts the daemon with `daemon_args` (a free loopback port unless they say otherwise).
  explicit ServerProcesses(std::vector<std::string> daemon_args = {}) : daemon_(std::move(daemon_args)) {}
  ServerProcesses(const ServerProcesses&) = delete;
  ServerProcesses& operator=(const ServerProcesses&) = delete;

  // Starts one more server and waits until it serves; returns the socket path.
  std::string start_server(std::size_t workers = 2) {
    const std::string name = "server" + std::to_string(servers_.size());
    auto env = server_env((root_ / name).string(), daemon_.url(), (root_ / "no-proc.sock").string());
    env["KAVO_WORKER_THREADS"] = std::to_string(workers);
    auto& server = *servers_.emplace_back(std::make_unique<KavoServer>(env, root_.path(), name));
    if (!server.wait_ready()) throw std::runtime_error(name + " did not start: " + server.stderr_text());
    return server.socket_path();
  }

 private:
  standin::DaemonProcess daemon_;
  TempDir root_{"kavo-mcp-proc"};
  std::vector<std::unique_ptr<KavoServer>> servers_;
};

}  // namespace kavo::testing
