#pragma once
// The bridge for libraries that log through spdlog: once installed, records of
// spdlog's default logger reach the installed klog subscriber as events with the
// target "log". They are not held to the build-time maximum; they meet the
// subscriber's filter like any event (spdlog's critical counts as error).
namespace klog {

// Replaces spdlog's default logger with one that forwards to klog. Call after
// set_global_subscriber: records the subscriber would reject are then skipped
// by spdlog before they are formatted.
void install_spdlog_bridge();

}  // namespace klog
