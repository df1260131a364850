#include "logger/event.h"

#include <mutex>

namespace klog {
namespace detail {
std::atomic<std::uint8_t> g_min_level{kNothingPasses};
}  // namespace detail

namespace {
// Set once by set_global_subscriber and never cleared. The owning reference is
// deliberately never released so that the subscriber outlives every emitting thread,
// including those still running while the process exits; g_keeper keeps that reference
// reachable, so a leak checker sees an immortal object rather than a lost one.
std::atomic<Subscriber*> g_subscriber{nullptr};
std::shared_ptr<Subscriber>* g_keeper = nullptr;  // written once, under g_install_mutex
std::mutex g_install_mutex;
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
  if (!subscriber) return false;
  std::lock_guard lock(g_install_mutex);
  if (g_subscriber.load(std::memory_order_acquire) != nullptr) return false;
  const auto hint = subscriber->max_level_hint();
  g_keeper = new std::shared_ptr<Subscriber>(std::move(subscriber));
  g_subscriber.store(g_keeper->get(), std::memory_order_release);
  detail::g_min_level.store(hint ? static_cast<std::uint8_t>(*hint) : detail::kNothingPasses,
                            std::memory_order_release);
  return true;
}

namespace detail {

bool subscriber_enabled(Level level, std::string_view target) {
  const Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  return subscriber != nullptr && subscriber->enabled(level, target);
}

void dispatch(const Event& event) {
  if (Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire)) subscriber->on_event(event);
}

}  // namespace detail

void emit(const Event& event) {
  if (enabled(event.level, event.target)) detail::dispatch(event);
}

}  // namespace klog
