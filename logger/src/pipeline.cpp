#include "logger/pipeline.h"

namespace klog {

Pipeline::Pipeline(Filter filter, std::vector<std::shared_ptr<Layer>> layers)
    : filter_(std::move(filter)), layers_(std::move(layers)) {}

bool Pipeline::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

std::optional<Level> Pipeline::max_level_hint() const { return filter_.max_level(); }

void Pipeline::on_event(const Event& event) {
  // The facility hands over only events that enabled() let through.
  for (const auto& layer : layers_) {
    if (layer->accepts(event.level, event.target)) layer->on_event(event);
  }
}

}  // namespace klog
