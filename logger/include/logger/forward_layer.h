#pragma once
// The forwarding layer: turns every event that passed the level filter into one
// file-log record for the sink, on the emitting thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logger/event.h"
#include "logger/pipeline.h"
#include "logger/sink.h"

namespace kavo_logger {

// Collects the text of one event from its fields, in order:
// - "message" sets the text, replacing any earlier text;
// - another field with a non-string value sets "name=value" while the text is
//   still empty;
// - another field with a string value is ignored.
class MessageVisitor {
 public:
  void record_str(std::string_view name, std::string_view value);
  void record_debug(std::string_view name, std::string_view rendering);
  void visit(const klog::Field& field);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

class KavoLogLayer final : public klog::Layer {
 public:
  KavoLogLayer(std::string service, std::shared_ptr<LogSink> sink);

  void on_event(const klog::Event& event) override;

  // 0 trace and debug, 10 info, 30 warn, 254 error.
  static std::uint8_t level_code(klog::Level level);
  // The event's target; the service name for an empty target or "log".
  std::string_view source_for(std::string_view target) const;

 private:
  std::string service_;
  std::shared_ptr<LogSink> sink_;
};

}  // namespace kavo_logger
