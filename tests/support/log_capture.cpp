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
  lines_.push_back({event.level, std::string(klog::level_name(event.level)) + " " + std::string(event.target) + " " +
                                     event.fields[0].value});
}

std::vector<LogCapture::Line> LogCapture::take_lines() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

std::vector<std::string> LogCapture::take() {
  std::vector<std::string> out;
  for (Line& line : take_lines()) out.push_back(std::move(line.text));
  return out;
}

std::vector<std::string> LogCapture::take_warnings() {
  std::vector<std::string> out;
  for (Line& line : take_lines()) {
    if (line.level >= klog::Level::Warn) out.push_back(std::move(line.text));
  }
  return out;
}

}  // namespace kavo::testing
