#pragma once
// Starting a program (the server, a stand-in) as a child process of a test.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::testing {

struct Spawn {
  std::string program;
  std::vector<std::string> args = {};
  // The child's whole environment, plus the sanitizer options of the test's own (so a
  // sanitizer build checks the child as it checks the test, with the same suppressions).
  std::map<std::string, std::string> env = {};
  std::string cwd = {};  // empty: the test's own
  std::string stdout_path = {};
  std::string stderr_path = {};
  std::optional<rlim_t> max_open_files = {};
  // The stack size limit, and so the default size of the child's thread stacks.
  std::optional<rlim_t> stack_limit = {};
};

// The child is started by the constructor and, if still running, killed (SIGKILL) and reaped
// by the destructor. Not thread-safe.
class ChildProcess {
 public:
  explicit ChildProcess(const Spawn& spec);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  void signal(int sig) const;

  // The raw wait status, or nothing if the child has not ended within the time limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  // The exit code after a normal exit, -1 when killed by a signal, nothing if still running.
  std::optional<int> exit_code(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM"), -1 when absent.
long process_status_kib(pid_t pid, std::string_view key);

// Polls the resident size (VmRSS, KiB) until it is below `bound_kib`, for at most `limit`; the
// last reading either way.
long wait_resident_below(pid_t pid, long bound_kib, std::chrono::milliseconds limit);

// The resident size (VmRSS, KiB) once it has stopped moving: the first reading that agrees with
// the one `gap` before it, or the last one after `limit`. For figures reported, not checked.
long settled_resident_kib(pid_t pid, std::chrono::milliseconds gap, std::chrono::milliseconds limit);

}  // namespace kavo::testing
