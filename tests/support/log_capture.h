#pragma once
// Collects the process's log events as "LEVEL target message" lines, for tests that check
// what an operation logs. Which levels arrive depends on the build's level cap
// (KAVO_LOG_MAX_LEVEL): warn and error always do, info and below only in a build that keeps
// them. The subscriber is installed once per process; every member function is safe to call
// from any thread.
#include <mutex>
#include <string>
#include <vector>

#include "logger/event.h"

namespace kavo::testing {

class LogCapture : public klog::Subscriber {
 public:
  // The process's capture; the first call installs it.
  static LogCapture& installed();

  void on_event(const klog::Event& event) override;

  // The lines since the last take.
  std::vector<std::string> take();
  // The warn and error lines since the last take; the others are dropped with them.
  std::vector<std::string> take_warnings();

 private:
  struct Line {
    klog::Level level;
    std::string text;
  };
  std::vector<std::string> take_at_least(klog::Level least);

  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace kavo::testing
