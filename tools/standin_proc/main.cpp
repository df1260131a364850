// kavo_standin_proc [socket path]: serves the stand-in process manager until SIGINT or
// SIGTERM. The path defaults to KAVO_PROC_SOCKET, else the process manager's usual
// socket under HOME.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "standin_proc.h"

int main(int argc, char** argv) {
  std::string path;
  if (argc > 1) {
    path = argv[1];
  } else if (const char* env = std::getenv("KAVO_PROC_SOCKET")) {
    path = env;
  } else {
    const char* home = std::getenv("HOME");
    path = std::string(home ? home : "/tmp") + "/kavo/var/sockets/kavo_proc/rpc.sock";
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server thread inherits the mask

  try {
    standin::StandinProc proc(path);
    std::printf("kavo_standin_proc listening on %s\n", path.c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    std::printf("served %zu connections, %zu requests\n", proc.connections(), proc.requests().size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavo_standin_proc: %s\n", e.what());
    return 1;
  }
  return 0;
}
