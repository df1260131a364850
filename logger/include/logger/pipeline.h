#pragma once
// A subscriber built from a level filter and a list of layers: every event that
// passes the filter goes to each layer whose own level range takes it, in order.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "logger/event.h"
#include "logger/filter.h"

namespace klog {

// One stage of a pipeline. It sees only events that passed the pipeline's filter.
// Called on the emitting thread, from any number of threads at once.
class Layer {
 public:
  virtual ~Layer() = default;
  // A layer's own level filter; the default takes every event.
  virtual bool accepts(Level /*level*/, std::string_view /*target*/) const { return true; }
  virtual void on_event(const Event& event) = 0;
};

class Pipeline final : public Subscriber {
 public:
  Pipeline(Filter filter, std::vector<std::shared_ptr<Layer>> layers);

  bool enabled(Level level, std::string_view target) const override;
  std::optional<Level> max_level_hint() const override;
  void on_event(const Event& event) override;

  const Filter& filter() const { return filter_; }

 private:
  Filter filter_;
  std::vector<std::shared_ptr<Layer>> layers_;
};

}  // namespace klog
