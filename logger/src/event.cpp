#include "logger/event.h"

#include <mutex>

namespace klog {
namespace detail {
std::atomic<std::uint8_t> g_min_level{kNothingPasses};
}  // namespace detail

namespace {
// The owning reference to the subscriber, set once by set_global_subscriber and never
// cleared or released, so that the subscriber outlives every emitting thread, including
// those still running while the process exits. Events reach the subscriber through this
// pointer, so it stays reachable: a leak checker sees an immortal object, not a lost one.
std::atomic<std::shared_ptr<Subscriber>*> g_keeper{nullptr};
std::mutex g_install_mutex;

Subscriber* current_subscriber() {
  const std::shared_ptr<Subscriber>* keeper = g_keeper.load(std::memory_order_acquire);
  return keeper != nullptr ? keeper->get() : nullptr;
}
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
  if (g_keeper.load(std::memory_order_acquire) != nullptr) return false;
  const auto hint = subscriber->max_level_hint();
  g_keeper.store(new std::shared_ptr<Subscriber>(std::move(subscriber)), std::memory_order_release);
  detail::g_min_level.store(hint ? static_cast<std::uint8_t>(*hint) : detail::kNothingPasses,
                            std::memory_order_release);
  return true;
}

namespace detail {

bool subscriber_enabled(Level level, std::string_view target) {
  const Subscriber* subscriber = current_subscriber();
  return subscriber != nullptr && subscriber->enabled(level, target);
}

void dispatch(const Event& event) {
  if (Subscriber* subscriber = current_subscriber()) subscriber->on_event(event);
}

}  // namespace detail

void emit(const Event& event) {
  if (enabled(event.level, event.target)) detail::dispatch(event);
}

}  // namespace klog
