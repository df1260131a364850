// A tiny program that sets logging up as the server does, then emits the events
// its arguments name, for the process-level tests of the logging set-up.
//   warn|error|info TARGET TEXT   an event of our own code at that level
//   fields                        a warn event with a=1 and b=2 and no message
//   bridged-info|bridged-debug TEXT   a record through spdlog
//   init                          set logging up (again)
//   await FILE TEXT               wait (up to 10 s) until FILE contains TEXT; exit 3 if not
//   sleep MS
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/spdlog.h>

#include "logger/event.h"
#include "logging/tracing.h"
#include "process_config.h"

namespace {

bool file_contains(const char* path, const char* text) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str().find(text) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const auto tracing = kavo::logging::init_tracing(kavo::Config::from_environment());
  for (int i = 1; i < argc; ++i) {
    const std::string_view action = argv[i];
    const auto arg = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (action == "warn") {
      const char* target = arg();
      const char* text = arg();  // taken first: a disabled event evaluates no argument
      KLOG_WARN(target, "{}", text);
    } else if (action == "error") {
      const char* target = arg();
      const char* text = arg();  // taken first: a disabled event evaluates no argument
      KLOG_ERROR(target, "{}", text);
    } else if (action == "info") {
      const char* target = arg();
      const char* text = arg();  // taken first: a disabled event evaluates no argument
      KLOG_INFO(target, "{}", text);
    } else if (action == "fields") {
      KLOG(klog::Level::Warn, "probe::fields", {klog::field("a", 1), klog::field("b", 2)}, "");
    } else if (action == "bridged-info") {
      const char* text = arg();
      spdlog::info("{}", text);
    } else if (action == "bridged-debug") {
      const char* text = arg();
      spdlog::debug("{}", text);
    } else if (action == "init") {
      const auto again = kavo::logging::init_tracing(kavo::Config::from_environment());
    } else if (action == "await") {
      const char* path = arg();
      const char* text = arg();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!file_contains(path, text)) {
        if (std::chrono::steady_clock::now() > end) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (action == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg())));
    } else {
      return 2;
    }
  }
  return 0;
}
