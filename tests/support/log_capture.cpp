/*
 * installed() registers a single capture as the global subscriber on its first call. on_event
 * appends lines under the mutex, and each take swaps the whole buffer out under that lock and
 * filters by level after releasing it.
 */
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
  // Only the first field's value is kept: the level name, the target and that value, joined by
  // single spaces.
  lines_.push_back({event.level, std::string(klog::level_name(event.level)) + " " + std::string(event.target) + " " +
                                     event.fields[0].value});
}

std::vector<std::string> LogCapture::take_at_least(klog::Level least) {
  std::vector<Line> lines;
  {
    std::lock_guard lock(mutex_);
    lines = std::exchange(lines_, {});
  }
  std::vector<std::string> out;
  for (Line& line : lines) {
    if (line.level >= least) out.push_back(std::move(line.text));
  }
  return out;
}

std::vector<std::string> LogCapture::take() { return take_at_least(klog::Level::Trace); }

std::vector<std::string> LogCapture::take_warnings() { return take_at_least(klog::Level::Warn); }

}  // namespace kavo::testing
