#pragma once
// Collects the WARN and ERROR events of the process as "LEVEL target message" lines, for tests
// that check what a degraded operation logs. The subscriber is installed once per process.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logger/event.h"

namespace kavo::testing {

class LogCapture : public klog::Subscriber {
 public:
  // The process's capture; the first call installs it.
  static LogCapture& installed() {
    static std::shared_ptr<LogCapture> capture = [] {
      auto c = std::make_shared<LogCapture>();
      klog::set_global_subscriber(c);
      return c;
    }();
    return *capture;
  }

  void on_event(const klog::Event& event) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(klog::level_name(event.level)) + " " + std::string(event.target) + " " +
                     event.fields.at(0).value);
  }

  // The lines since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kavo::testing
