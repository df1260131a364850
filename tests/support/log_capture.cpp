#include "log_capture.h"

#include <memory>
#include <utility>

namespace kavo::testing {

LogCapture& LogCapture::installed() {
  static std::shared_ptr<LogCapture> capture = [] {
    auto c = std::make_shared<LogCapture>();
    klog::set_global_subscriber(c);
    return c;
  }();
  return *capture;
}

void LogCapture::on_event(const klog::Event& event) {
  if (event.fields.empty()) return;  // nothing to show; and this runs inside the caller's logging
  std::lock_guard lock(mutex_);
  lines_.push_back(std::string(klog::level_name(event.level)) + " " + std::string(event.target) + " " +
                   event.fields[0].value);
}

std::vector<std::string> LogCapture::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

}  // namespace kavo::testing
