#pragma once
// The real kavo_embedder as child processes of a test, each on a fresh home and data directory,
// all against one stand-in embedder daemon.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"

namespace kavo::testing {

class ServerProcesses {
 public:
  // Starts the daemon with `daemon_args` (a free loopback port unless they say otherwise).
  explicit ServerProcesses(std::vector<std::string> daemon_args = {}) {
    char pattern[] = "/tmp/kavo-mcp-proc-XXXXXX";
    root_ = ::mkdtemp(pattern);
    daemon_args.insert(daemon_args.begin(), {"--listen", "127.0.0.1:0"});
    daemon_ = std::make_unique<ChildProcess>(
        Spawn{KAVO_STANDIN_BIN, daemon_args, {}, root_, root_ + "/daemon.out", root_ + "/daemon.err", std::nullopt});
    std::regex listening(R"(listening on (127\.0\.0\.1:\d+))");
    for (int i = 0; i < 1000 && daemon_url_.empty(); ++i) {
      std::smatch m;
      std::string out = read_file(root_ + "/daemon.out");
      if (std::regex_search(out, m, listening)) daemon_url_ = "http://" + m[1].str();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (daemon_url_.empty())
      throw std::runtime_error("stand-in daemon did not start: " + read_file(root_ + "/daemon.err"));
  }
  ~ServerProcesses() {
    for (auto& s : servers_) s.process.reset();
    daemon_.reset();
    std::filesystem::remove_all(root_);
  }
  ServerProcesses(const ServerProcesses&) = delete;
  ServerProcesses& operator=(const ServerProcesses&) = delete;

  // Starts one more server and waits until its socket accepts; returns the socket path.
  std::string start_server(std::size_t workers = 2) {
    std::string name = "server" + std::to_string(servers_.size());
    std::string home = root_ + "/" + name;
    std::filesystem::create_directories(home);
    std::map<std::string, std::string> env{
        {"HOME", home},
        {"KAVO_EMBEDDERD_URL", daemon_url_},
        {"KAVO_PROC_SOCKET", root_ + "/no-proc.sock"},
        {"KAVO_WORKER_THREADS", std::to_string(workers)},
        {"NO_COLOR", "1"},
        {"PATH", "/usr/bin:/bin"},
    };
    auto& s = servers_.emplace_back();
    s.socket = home + "/kavo/var/sockets/kavo_embedder/rpc.sock";
    s.stderr_path = home + ".err";
    s.process = std::make_unique<ChildProcess>(
        Spawn{KAVO_EMBEDDER_BIN, {}, std::move(env), home, home + ".out", s.stderr_path, std::nullopt});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (!s.process->running() || s.process->wait_exit(std::chrono::milliseconds(0))) break;
      if (can_connect(s.socket)) return s.socket;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error(name + " did not start: " + read_file(s.stderr_path));
  }

 private:
  static bool can_connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  struct Server {
    std::unique_ptr<ChildProcess> process;
    std::string socket;
    std::string stderr_path;
  };
  std::string root_;
  std::string daemon_url_;
  std::unique_ptr<ChildProcess> daemon_;
  std::vector<Server> servers_;
};

}  // namespace kavo::testing
