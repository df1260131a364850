#include "logger/event.h"

#include <atomic>

namespace klog {
namespace {
// Written once by set_global_subscriber, read by every emit.
std::atomic<std::shared_ptr<Subscriber>> g_subscriber;
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

bool set_global_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::shared_ptr<Subscriber> expected;
  return g_subscriber.compare_exchange_strong(expected, std::move(subscriber));
}

void emit(Event&& event) {
  if (auto subscriber = g_subscriber.load(std::memory_order_acquire)) subscriber->on_event(event);
}

}  // namespace klog
