#pragma once
// Collects the process's log events as "LEVEL target message" lines, for tests that check
// what an operation logs (the facility passes warn and error on). The subscriber is installed
// once per process; every member function is safe to call from any thread.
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

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kavo::testing
