/*
 * Installs a bridge that sends spdlog output into the klog facility. It replaces spdlog's default
 * logger with one whose sink turns each message into an event with target "log" and a single
 * non-string "message" field, then hands it to emit. The logger's level is fixed once, at install
 * time, from what the installed subscriber then enables for that target.
 */
#include "logger/bridge.h"

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "logger/event.h"

namespace klog {
namespace {

constexpr std::string_view kBridgeTarget = "log";

// spdlog's err and critical both become Error; any other value, such as off, gives nullopt and the
// message is dropped.
std::optional<Level> from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    default: return std::nullopt;
  }
}

// The klog subscriber does its own locking, so the sink needs none.
class ForwardingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = from_spdlog(msg.level);
    if (!level) return;
    Event event{*level, kBridgeTarget, {}};
    event.fields.push_back(Field{"message", std::string(msg.payload.data(), msg.payload.size()), false});
    emit(event);
  }
  void flush_() override {}
};

}  // namespace

void install_spdlog_bridge() {
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardingSink>());
  // Let spdlog skip, unformatted, what the subscriber would drop anyway.
  auto threshold = spdlog::level::off;
  // Walks from most severe to most verbose without stopping, so the last enabled level wins. With
  // a filter of "info", critical through info pass and the threshold ends at info. If nothing is
  // enabled it stays off.
  for (const auto level : {spdlog::level::critical, spdlog::level::err, spdlog::level::warn, spdlog::level::info,
                           spdlog::level::debug, spdlog::level::trace}) {
    // The dereference holds because every listed level maps to a Level.
    if (enabled(*from_spdlog(level), kBridgeTarget)) threshold = level;
  }
  logger->set_level(threshold);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace klog
