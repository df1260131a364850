#pragma once
// The real kavo_embedder as a child process of a test: the environment it starts from, its
// output files, the wait until it serves, and its end on a signal. Link `kavo_test_server`.
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "http_test_client.h"

namespace kavo::testing {

// Where a server whose HOME is `home` listens (when KAVO_SOCKET_DIR is not set).
std::string socket_under(const std::string& home);

// What a test server starts from: its own HOME, the embedder daemon at `daemon_url`, the
// process manager at `proc_socket` (nothing need listen there), two I/O workers, no colours.
std::map<std::string, std::string> server_env(const std::string& home, const std::string& daemon_url,
                                              const std::string& proc_socket);

class KavoServer {
 public:
  // Starts kavo_embedder with exactly `env` in the working directory `dir`, its standard
  // output and error in dir/<name>.out and dir/<name>.err.
  KavoServer(std::map<std::string, std::string> env, const std::string& dir, const std::string& name = "server",
             std::optional<rlim_t> max_open_files = std::nullopt);

  pid_t pid() const { return process_.pid(); }
  bool running() const { return process_.running(); }
  void signal(int sig) const { process_.signal(sig); }
  // As ChildProcess's: the raw wait status, or the exit code (-1 when killed by a signal);
  // nothing while it still runs at `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return process_.wait_exit(limit); }
  std::optional<int> exit_code(std::chrono::milliseconds limit) { return process_.exit_code(limit); }

  // The socket under the environment's HOME.
  const std::string& socket_path() const { return socket_path_; }
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Waits until the server answers GET /health on `socket` (its own when empty); false when
  // it ended first or did not answer within `limit`. The socket accepts from listen() on,
  // but signals are handled only once the server serves, so this is the wait to signal after.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(30), const std::string& socket = "");

  // wait_ready, then a connection for the test to keep; null when the server is not ready.
  std::unique_ptr<TestConnection> connect_when_ready(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Sends `sig` and waits for the end: the exit code, -1 when killed or still running at `limit`.
  int stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  std::string out_path_, err_path_, socket_path_;
  ChildProcess process_;
};

}  // namespace kavo::testing
