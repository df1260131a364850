#pragma once
// A console layer: one human-readable line per event on a stdio stream:
//   2024-03-07T12:34:56.789012Z  WARN kavo_embedder_lib::proc_client: text name=value
// (time stamp in UTC, level, target, message, the remaining fields), optionally
// in ANSI colour. Each line is written and flushed whole, so lines from
// concurrent threads never interleave.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "logger/event.h"
#include "logger/pipeline.h"

namespace klog {

class ConsoleLayer final : public Layer {
 public:
  // Takes events from `most_verbose` up to `least_verbose`, both included.
  ConsoleLayer(std::FILE* out, Level most_verbose, Level least_verbose, bool colour);

  // Trace, debug and info on standard output; warn and error on standard error.
  static std::shared_ptr<ConsoleLayer> standard_output(bool colour);
  static std::shared_ptr<ConsoleLayer> standard_error(bool colour);

  bool accepts(Level level, std::string_view target) const override;
  void on_event(const Event& event) override;

  // The line for one event, ending in "\n".
  static std::string format_line(const Event& event, std::chrono::system_clock::time_point when, bool colour);

 private:
  std::FILE* out_;
  Level most_verbose_;
  Level least_verbose_;
  bool colour_;
};

// Colour unless NO_COLOR is set to a non-empty value: `no_color` is its value as set,
// empty when unset.
bool colour_from_no_color(std::string_view no_color);

}  // namespace klog
