#pragma once
// Diagnostic logging set-up: the one process-wide event pipeline (level filter,
// file log sink, standard-output and standard-error consoles).
#include <filesystem>

namespace kavo {
struct Config;
}

namespace kavo::logging {

// Installs the pipeline through which every event of the process passes; call it
// once, as the very first step of start-up, before any event is emitted.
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
void init_tracing(const Config& config);

// The log directory: HOME when set and non-empty, else the user-database home of
// the real user id when non-empty, else "/tmp"; then "kavo/var/logs" below it.
// Creates nothing.
std::filesystem::path log_dir(const Config& config);

}  // namespace kavo::logging
