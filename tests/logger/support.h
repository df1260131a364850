#pragma once
// Small helpers shared by the logger tests: today's log file name and running a child process
// to its end, beside the scratch directory, file reads and waiting of tests/support.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "logger/sink.h"
#include "test_files.h"

namespace logger_test {

namespace fs = std::filesystem;

using kavo::testing::eventually;
using kavo::testing::read_file;
using kavo::testing::TempDir;
using kavo::testing::write_file;

inline std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Today's "MM-DD.log" (UTC).
inline std::string today_file() { return kavo_logger::day_file_name(now_secs()); }

struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Starts `program` with `args` and exactly the environment `env`, its streams going to
// `out` and `err`; `stack_limit` sets the child's stack size limit (and so its default
// thread stack size). Returns the child's pid.
inline pid_t spawn_process(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const fs::path& out_path,
                           const fs::path& err_path, std::optional<rlim_t> stack_limit = std::nullopt) {
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (stack_limit) {
      const rlimit limit{*stack_limit, *stack_limit};
      ::setrlimit(RLIMIT_STACK, &limit);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status of a child, or -1 when it did not exit normally.
inline int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `program` to its end with exactly the environment `env`, capturing both streams;
// `stack_limit` sets the child's stack size limit (and so its default thread stack size).
inline ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env, const fs::path& scratch,
                                 std::optional<rlim_t> stack_limit = std::nullopt) {
  const auto out_path = scratch / "child.stdout";
  const auto err_path = scratch / "child.stderr";
  ProcessResult result;
  result.exit_status = wait_exit(spawn_process(program, args, env, out_path, err_path, stack_limit));
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace logger_test
