/*
 * Adapts klog events into LogRecords handed to a shared LogSink. For each event a MessageVisitor
 * gathers the text from its fields, the target picks the source, the level becomes a numeric code,
 * and the record is stamped with the current second.
 */
#include "logger/forward_layer.h"

#include <chrono>

namespace kavo_logger {

void MessageVisitor::record_str(std::string_view name, std::string_view value) {
  if (name == "message") text_.assign(value);
}

void MessageVisitor::record_debug(std::string_view name, std::string_view rendering) {
  if (name == "message") {
    text_.assign(rendering);
  } else if (text_.empty()) {
    text_.assign(name);
    text_ += '=';
    text_ += rendering;
  }
}

void MessageVisitor::visit(const klog::Field& field) {
  if (field.is_string) {
    record_str(field.name, field.value);
  } else {
    record_debug(field.name, field.value);
  }
}

KavoLogLayer::KavoLogLayer(std::string service, std::shared_ptr<LogSink> sink)
    : service_(std::move(service)), sink_(std::move(sink)) {}

std::uint8_t KavoLogLayer::level_code(klog::Level level) {
  switch (level) {
    case klog::Level::Trace:
    // Trace and Debug share code 0; the sink's queue-full counters sort records by 0, 10 and the
    // rest.
    case klog::Level::Debug: return 0;
    case klog::Level::Info: return 10;
    case klog::Level::Warn: return 30;
    case klog::Level::Error: return 254;
  }
  return 254;
}

std::string_view KavoLogLayer::source_for(std::string_view target) const {
  // An empty target, or "log", is filed under the service name.
  if (target.empty() || target == "log") return service_;
  return target;
}

void KavoLogLayer::on_event(const klog::Event& event) {
  MessageVisitor visitor;
  for (const auto& field : event.fields) visitor.visit(field);
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  LogRecord record;
  record.src = std::string(source_for(event.target));
  record.message = visitor.take();
  record.secs = secs > 0 ? static_cast<std::uint32_t>(secs) : 0;  // truncated to 32 bits
  record.reserved = 0;
  record.level = level_code(event.level);
  (void)sink_->log(record);  // a refused record is counted by the sink
}

}  // namespace kavo_logger
