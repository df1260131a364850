/*
 * Builds and installs the process-wide logging pipeline. init_tracing opens the file sink below
 * log_dir and wraps it in a forwarding layer. It places that layer with the two console layers
 * behind the configured filter, installs the result as the global subscriber and then installs the
 * spdlog bridge. It returns a guard that owns the sink and drains it on destruction. Any set-up
 * failure goes through fail, which prints to standard error and exits with status 1.
 */
#include "logging/tracing.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "logger/bridge.h"
#include "logger/console.h"
#include "logger/filter.h"
#include "logger/forward_layer.h"
#include "logger/pipeline.h"
#include "logger/sink.h"
#include "process_config.h"

namespace kavo::logging {
namespace {

constexpr const char* kServiceName = "kavo_embedder";

// The home directory of the real user's account entry; empty when there is none.
std::string account_home() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it suggests no size, hence 4096 as the start.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Each ERANGE doubles the buffer: from 4096 it takes eight doublings to reach 1 << 20. An
    // ERANGE at that size falls through as a failure and gives an empty path.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // getpwuid_r returns 0 with found null when the uid has no account entry.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
  }
}

kavo_logger::LoggerConfig sink_config() {
  kavo_logger::LoggerConfig config;
  config.rate_limit_per_sec = 100;
  config.channel_capacity = 100000;
  config.flush_interval_ms = 100;
  config.buffer_size = 262144;
  config.max_open_files = 128;
  config.max_file_bytes = 268435456;
  config.max_rotated_files = 8;
  config.max_sources = 4096;
  config.burst = 200;
  config.violation_secs = 3;
  config.block_secs = 30;
  config.fsync = false;
  return config;
}

[[noreturn]] void fail(std::string_view what, std::string_view error) {
  // %.*s prints the views by length, since a string_view need not be NUL-terminated. stderr is
  // flushed before exit so the line is written.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(error.size()),
               error.data());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

std::filesystem::path log_dir(const Config& config) {
  std::filesystem::path home;
  if (!config.home.raw().empty()) {
    home = config.home.raw();
  } else if (auto entry = account_home(); !entry.empty()) {
    home = std::move(entry);
  } else {
    home = "/tmp";
  }
  return home / "kavo" / "var" / "logs";
}

TracingGuard::TracingGuard(std::shared_ptr<kavo_logger::Logger> sink) : sink_(std::move(sink)) {}

// The drain result is ignored, so exit goes on whether or not the writer finished within the
// bound.
TracingGuard::~TracingGuard() {
  // Moved-from guards hold nothing.
  if (sink_) (void)sink_->shutdown_within(kExitDrainBound);
}

TracingGuard init_tracing(const Config& config) {
  auto sink = kavo_logger::Logger::with_overflow(log_dir(config), sink_config(), kavo_logger::OverflowPolicy::Drop);
  if (!sink) fail("failed to create kavolib_core logger", sink.error().message());
  std::shared_ptr<kavo_logger::Logger> logger = std::move(*sink);

  auto forward = std::make_shared<kavo_logger::KavoLogLayer>(kServiceName, logger);
  auto filter = klog::Filter::from_setting(config.log_filter.utf8(), stderr);
  const bool colour = klog::colour_from_no_color(config.no_color.raw());
  auto pipeline = std::make_shared<klog::Pipeline>(
      std::move(filter),
      std::vector<std::shared_ptr<klog::Layer>>{std::move(forward), klog::ConsoleLayer::standard_output(colour),
                                                klog::ConsoleLayer::standard_error(colour)});
  if (!klog::set_global_subscriber(pipeline)) {
    // The pipeline goes first because its forwarding layer holds a reference to the logger; only
    // after that is the logger's own reference the last.
    pipeline.reset();
    logger.reset();  // the last reference: the sink shuts its writer down
    fail("failed to set global default subscriber", "a global default subscriber has already been set");
  }
  try {
    klog::install_spdlog_bridge();
  } catch (const std::exception& e) {
    fail("failed to set global default subscriber", e.what());
  }
  return TracingGuard(std::move(logger));
}

}  // namespace kavo::logging
