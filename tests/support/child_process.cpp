/*
 * Forks a child with a chosen argv, environment, output files and resource limits. It then follows
 * the child's end by polling waitpid without blocking, and caches the wait status in status_ so
 * that later calls and the destructor see the same result. The free functions read memory figures
 * of any process from /proc, for tests that watch a child's resident size.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "eventually.h"

namespace kavo::testing {

ChildProcess::ChildProcess(const Spawn& spec) {
  std::vector<std::string> argv_store{spec.program};
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_store;
  for (const auto& [k, v] : spec.env) env_store.push_back(k + "=" + v);
  // Sanitizer options from the test's own environment pass to the child unless spec.env names the
  // same variable, which then wins.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !spec.env.contains(name)) env_store.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv, envp;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // If fork fails, pid_ is negative, so running() is false and the destructor sends no signal.
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(spec.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(spec.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // A failed chdir exits with 126 and a failed execve with 127, which exit_code then reports.
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(126);
    if (spec.max_open_files) {
      rlimit limit{*spec.max_open_files, *spec.max_open_files};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (spec.stack_limit) {
      rlimit limit{*spec.stack_limit, *spec.stack_limit};
      ::setrlimit(RLIMIT_STACK, &limit);
    }
    ::execve(spec.program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

// Polls every 10 ms with WNOHANG until the child is reaped or the limit passes; a zero limit makes
// exactly one check. Once status_ is set, the loop is skipped and the cached status is returned.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::optional<int> ChildProcess::exit_code(std::chrono::milliseconds limit) {
  auto status = wait_exit(limit);
  if (!status) return std::nullopt;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The number after "key:" on the first matching line: "VmRSS:    1234 kB" gives 1234, since stol
// skips the blanks and stops at the unit. Gives -1 when the file or line is absent.
long process_status_kib(pid_t pid, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

long wait_resident_below(pid_t pid, long bound_kib, std::chrono::milliseconds limit) {
  long now = 0;
  eventually(
      [&] {
        now = process_status_kib(pid, "VmRSS");
        return now < bound_kib;
      },
      limit);
  return now;
}

// Ends at the first pair of equal readings taken a gap apart: 900, 950, 950 returns 950 after two
// gaps. The limit is checked before each sleep, so the call can overrun it by up to one gap.
long settled_resident_kib(pid_t pid, std::chrono::milliseconds gap, std::chrono::milliseconds limit) {
  long last = process_status_kib(pid, "VmRSS");
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(gap);
    const long now = process_status_kib(pid, "VmRSS");
    if (now == last) break;
    last = now;
  }
  return last;
}

}  // namespace kavo::testing
