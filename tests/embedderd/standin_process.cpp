#include "standin_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace kavo::testing {

StandinEmbedderd::StandinEmbedderd(std::vector<std::string> args) {
  bool has_listen = false;
  for (const auto& a : args) has_listen |= a == "--listen";
  if (!has_listen) args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
  args.insert(args.begin(), STANDIN_EMBEDDERD_PATH);

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " STANDIN_EMBEDDERD_PATH);
  }
  FILE* out = fdopen(fds[0], "r");
  char line[256] = {};
  bool got = std::fgets(line, sizeof line, out) != nullptr;
  std::fclose(out);
  std::string text = got ? line : "";
  const std::string prefix = "listening on ";
  if (!text.starts_with(prefix)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("stand-in daemon did not start: " + text);
  }
  address_ = text.substr(prefix.size());
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
}

StandinEmbedderd::~StandinEmbedderd() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

TempFile::TempFile(const std::string& stem) {
  static std::atomic<int> counter{0};
  const char* dir = std::getenv("TMPDIR");
  path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kavo_" + stem + "_" +
          std::to_string(getpid()) + "_" + std::to_string(counter++);
  std::remove(path_.c_str());
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

std::vector<std::string> TempFile::lines() const {
  std::vector<std::string> out;
  std::ifstream in(path_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace kavo::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kavo::testing {

ClosedPort::ClosedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot reserve a port");
  }
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace kavo::testing
