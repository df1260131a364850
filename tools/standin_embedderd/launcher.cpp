/*
 * The constructor spawns the daemon with its stdout on a pipe, reads one line and keeps what
 * follows "listening on " as the address. If spawning fails or that line is missing, the child is
 * killed and reaped and the constructor throws.
 */
#include "launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace standin {

const char* DaemonProcess::executable() { return STANDIN_EMBEDDERD_PATH; }

DaemonProcess::DaemonProcess(std::vector<std::string> args) {
  bool has_listen = false;
  for (const auto& a : args) has_listen |= a == "--listen";
  // Only the flag itself is looked for; when a caller passes --listen, its address is kept.
  if (!has_listen) args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
  args.insert(args.begin(), executable());

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that fgets gets end of file, not a hang, when the child
  // exits without printing.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start ") + executable());
  }
  FILE* out = fdopen(fds[0], "r");
  char line[256] = {};
  bool got = out != nullptr && std::fgets(line, sizeof line, out) != nullptr;
  if (out != nullptr) std::fclose(out);
  std::string text = got ? line : "";
  const std::string prefix = "listening on ";
  if (!text.starts_with(prefix)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the stand-in embedder daemon did not start: " + text);
  }
  address_ = text.substr(prefix.size());
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace standin
