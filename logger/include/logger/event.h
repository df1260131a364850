#pragma once
// The structured-event facility every library of the system logs through.
//
// An event has a level, a target (the emitting module's path, e.g.
// "kavo_embedder_lib::proc_client"), and named fields; the first field of an event
// made by the macros is always "message". Events go to the one process-wide
// subscriber (installed by logging::init_tracing); with none installed they are
// dropped before anything is formatted.
//
// The facility is fixed at build time to a maximum level (warn unless the build
// sets KLOG_STATIC_MAX_LEVEL, see logger/CMakeLists.txt): trace, debug and info
// call sites still compile (their texts stay in the code) but are discarded
// before anything is evaluated. An event that the installed subscriber's filter
// would reject costs one atomic load, or a filter lookup, and no formatting.
//
// Thread-safety: every function here may be called from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

// Numeric build-time maximum: 0 trace, 1 debug, 2 info, 3 warn, 4 error.
#ifndef KLOG_STATIC_MAX_LEVEL
#define KLOG_STATIC_MAX_LEVEL 3
#endif

namespace klog {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The build-time maximum: only events at this level or more severe are emitted
// by the macros.
inline constexpr Level kStaticMaxLevel = static_cast<Level>(KLOG_STATIC_MAX_LEVEL);
static_assert(KLOG_STATIC_MAX_LEVEL >= 0 && KLOG_STATIC_MAX_LEVEL <= 4);

constexpr bool statically_enabled(Level level) { return level >= kStaticMaxLevel; }

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// One named field. String values are kept as they are; every other value arrives
// in its debug rendering (numbers as digits, errors by their display text).
struct Field {
  std::string name;
  std::string value;
  bool is_string = false;
};

struct Event {
  Level level;
  std::string_view target;
  std::vector<Field> fields;  // from the macros, fields[0] is "message"
};

// Receives every emitted event that it reports as enabled, on the emitting thread.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Asked before an event is built; an event it rejects is never formatted.
  virtual bool enabled(Level /*level*/, std::string_view /*target*/) const { return true; }
  // The most verbose level this subscriber may ever accept, or nullopt for none.
  // It must not change once the subscriber is installed.
  virtual std::optional<Level> max_level_hint() const { return Level::Trace; }
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide subscriber; false if one is installed already (or the
// argument is null). The subscriber is kept until the process ends: it is never
// destroyed, so events emitted while the process exits stay safe. Nor is anything
// it holds shut down by it: a sink that queues records is drained at exit by its
// other owner (the process entry, through the guard logging::init_tracing returns).
bool set_global_subscriber(std::shared_ptr<Subscriber> subscriber);

namespace detail {
// Least severe level that may pass, as a number; 5 while nothing can pass (no
// subscriber yet, or one that accepts nothing).
inline constexpr std::uint8_t kNothingPasses = 5;
extern std::atomic<std::uint8_t> g_min_level;
bool subscriber_enabled(Level level, std::string_view target);
void dispatch(const Event& event);
}  // namespace detail

// Whether an event at this level and target would reach the installed subscriber.
// Ignores the build-time maximum, which only the macros apply.
inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) < detail::g_min_level.load(std::memory_order_relaxed)) return false;
  return detail::subscriber_enabled(level, target);
}

// Hands an event to the installed subscriber, if it is enabled for the event.
void emit(const Event& event);

// Builds a field from any value: strings stay strings, the rest is formatted with fmt.
template <class T>
Field field(std::string name, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{std::move(name), std::string(std::string_view(value)), true};
  } else {
    return Field{std::move(name), fmt::format("{}", value), false};
  }
}

namespace detail {
template <class... Args>
void emit_formatted(Level level, std::string_view target, std::vector<Field> extra, fmt::format_string<Args...> format,
                    Args&&... args) {
  Event event{level, target, {}};
  event.fields.reserve(extra.size() + 1);
  // The message is a formatted value, so it arrives as a non-string field.
  event.fields.push_back(Field{"message", fmt::format(format, std::forward<Args>(args)...), false});
  for (auto& f : extra) event.fields.push_back(std::move(f));
  dispatch(event);
}
}  // namespace detail

}  // namespace klog

// KLOG(level, target, {fields...}, "format", args...)
// e.g. KLOG(::klog::Level::Warn, "kavo_embedder_lib::proc_client", {klog::field("job_id", id)},
//           "Failed to cancel job {}", id);
// Neither the fields nor the arguments are evaluated when the event is disabled.
#define KLOG(level, target, fields, ...)                                    \
  do {                                                                      \
    if constexpr (::klog::statically_enabled(level)) {                      \
      if (::klog::enabled(level, target)) {                                 \
        ::klog::detail::emit_formatted(level, target, fields, __VA_ARGS__); \
      }                                                                     \
    }                                                                       \
  } while (0)

#define KLOG_TRACE(target, ...) KLOG(::klog::Level::Trace, target, {}, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG(::klog::Level::Debug, target, {}, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG(::klog::Level::Info, target, {}, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG(::klog::Level::Warn, target, {}, __VA_ARGS__)
#define KLOG_ERROR(target, ...) KLOG(::klog::Level::Error, target, {}, __VA_ARGS__)
