#pragma once
// Small helpers shared by the logger tests: today's log file name, what a log folder holds since
// a moment, and running a child process to its end, beside the scratch directory, file reads, waiting and child processes of
// tests/support.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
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

// What one target's log folder `dir` holds in the files of the UTC days from `since` to now: a
// record goes to the file of the day it is filed on, which may have turned meanwhile.
inline std::string logged_since(const fs::path& dir, std::uint64_t since) {
  const std::string first = kavo_logger::day_file_name(since);
  const std::string last = today_file();
  std::string text = read_file(dir / first);
  if (last != first) text += read_file(dir / last);
  return text;
}

struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` to its end (a minute at most) with the environment `env`, capturing both
// streams; `stack_limit` sets the child's stack size limit (and so its default thread stack size).
inline ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env, const fs::path& scratch,
                                 std::optional<rlim_t> stack_limit = std::nullopt) {
  const auto out_path = scratch / "child.stdout";
  const auto err_path = scratch / "child.stderr";
  ProcessResult result;
  {
    kavo::testing::ChildProcess child(kavo::testing::Spawn{.program = program,
                                                           .args = args,
                                                           .env = env,
                                                           .stdout_path = out_path,
                                                           .stderr_path = err_path,
                                                           .stack_limit = stack_limit});
    result.exit_status = child.exit_code(std::chrono::minutes(1)).value_or(-1);
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace logger_test
