#pragma once
// Collects the messages of the process's log events, for tests that check a warning's text.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/event.h"

namespace kavo::testing {

class LogCapture : public klog::Subscriber {
 public:
  // The one capture of the test binary, installed on first use.
  static LogCapture& get() {
    static std::shared_ptr<LogCapture> capture = [] {
      auto c = std::make_shared<LogCapture>();
      klog::set_global_subscriber(c);
      return c;
    }();
    return *capture;
  }

  void on_event(const klog::Event& event) override {
    std::lock_guard lock(mutex_);
    if (!event.fields.empty())
      messages_.push_back(std::string(klog::level_name(event.level)) + " " + event.fields[0].value);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace kavo::testing
