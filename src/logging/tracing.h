#pragma once
// Diagnostic logging set-up: the one process-wide event pipeline (level filter,
// file log sink, standard-output and standard-error consoles).
#include <chrono>
#include <filesystem>
#include <memory>

namespace kavo {
struct Config;
}

namespace kavo_logger {
class Logger;
}

namespace kavo::logging {

// The file log of the installed pipeline, for the process entry to keep while it
// runs. The pipeline itself is never destroyed, so without this nothing would
// drain the file log at exit: when the guard goes, the writer writes out
// everything queued, flushes and ends, and the guard waits for that at most
// kExitDrainBound, so that a hung disk cannot hold up the exit (the writer is then
// left detached and what it has not written is lost). A kill -9 still loses only
// what was queued. Events emitted after it are dropped. Draining at exit is deliberate:
// the lines logged just before a failed start ends are the ones its user opens the log
// files for.
class [[nodiscard]] TracingGuard {
 public:
  static constexpr std::chrono::milliseconds kExitDrainBound{2000};

  explicit TracingGuard(std::shared_ptr<kavo_logger::Logger> sink);
  TracingGuard(TracingGuard&&) noexcept = default;
  TracingGuard& operator=(TracingGuard&&) = delete;
  TracingGuard(const TracingGuard&) = delete;
  TracingGuard& operator=(const TracingGuard&) = delete;
  ~TracingGuard();

 private:
  std::shared_ptr<kavo_logger::Logger> sink_;
};

// Installs the pipeline through which every event of the process passes; call it
// once, as the very first step of start-up, before any event is emitted, and keep
// the guard until the process is about to end.
//
// The level filter comes from SPDLOG_LEVEL (default "info"); NO_COLOR set to a
// non-empty value turns console colour off. The file log sink writes below
// log_dir() from its own writer thread, "kavo-logger".
//
// It returns only on success. On failure (the writer thread cannot be started, or
// a global subscriber is already installed) it writes
//   "failed to create kavolib_core logger: <error>" or
//   "failed to set global default subscriber: <error>"
// and a newline to standard error and ends the process with exit status 1.
[[nodiscard]] TracingGuard init_tracing(const Config& config);

// The log directory: HOME when set and non-empty, else the user-database home of
// the real user id when non-empty, else "/tmp"; then "kavo/var/logs" below it.
// Creates nothing.
std::filesystem::path log_dir(const Config& config);

}  // namespace kavo::logging
