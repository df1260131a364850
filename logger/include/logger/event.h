#pragma once
// The structured-event facility every library of the system logs through.
//
// An event has a level, a target (the emitting module's path, e.g.
// "kavo_embedder_lib::proc_client"), and named fields; the first field is always
// "message". Events go to the one process-wide subscriber (installed by
// logging::init_tracing); with none installed they are dropped.
//
// The facility is fixed at build time to a maximum level of warn: trace, debug and
// info call sites still compile (their texts stay in the code) but are discarded
// before anything is evaluated.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace klog {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The build-time maximum: only events at this level or more severe are emitted.
inline constexpr Level kStaticMaxLevel = Level::Warn;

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
  std::vector<Field> fields;  // fields[0] is "message"
};

// Receives every emitted event, on the emitting thread.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide subscriber; false if one is installed already.
bool set_global_subscriber(std::shared_ptr<Subscriber> subscriber);

// Hands an event to the installed subscriber, if any.
void emit(Event&& event);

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
void emit_formatted(Level level, std::string_view target, std::vector<Field> extra,
                    fmt::format_string<Args...> format, Args&&... args) {
  Event event{level, target, {}};
  event.fields.reserve(extra.size() + 1);
  // The message is a formatted value, so it arrives as a non-string field.
  event.fields.push_back(Field{"message", fmt::format(format, std::forward<Args>(args)...), false});
  for (auto& f : extra) event.fields.push_back(std::move(f));
  emit(std::move(event));
}
}  // namespace detail

}  // namespace klog

// KLOG(level, target, {fields...}, "format", args...)
// e.g. KLOG(::klog::Level::Warn, "kavo_embedder_lib::proc_client", {klog::field("job_id", id)},
//           "Failed to cancel job {}", id);
#define KLOG(level, target, fields, ...)                                       \
  do {                                                                         \
    if constexpr (::klog::statically_enabled(level)) {                         \
      ::klog::detail::emit_formatted(level, target, fields, __VA_ARGS__);      \
    }                                                                          \
  } while (0)

#define KLOG_TRACE(target, ...) KLOG(::klog::Level::Trace, target, {}, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG(::klog::Level::Debug, target, {}, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG(::klog::Level::Info, target, {}, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG(::klog::Level::Warn, target, {}, __VA_ARGS__)
#define KLOG_ERROR(target, ...) KLOG(::klog::Level::Error, target, {}, __VA_ARGS__)
