/*
 * Writes one line per event to a stdio stream, with only a layer's own range of levels.
 * format_line builds the line from the UTC time stamp, the level padded to five characters, the
 * target and the fields. Colour is added by wrapping each part in an ANSI style and a reset.
 * on_event stamps the line with the current time and writes it while holding the stream's lock.
 */
#include "logger/console.h"

#include <ctime>

#include <fmt/format.h>

#include "kjson/quote.h"

namespace klog {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(micros / 1'000'000);
  auto frac = micros % 1'000'000;
  // Rounds toward negative infinity for times before the epoch. At -1 microsecond, secs becomes -1
  // and frac becomes 999999, so the fraction is never negative.
  if (frac < 0) frac += 1'000'000, --secs;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

ConsoleLayer::ConsoleLayer(std::FILE* out, Level most_verbose, Level least_verbose, bool colour)
    : out_(out), most_verbose_(most_verbose), least_verbose_(least_verbose), colour_(colour) {}

std::shared_ptr<ConsoleLayer> ConsoleLayer::standard_output(bool colour) {
  return std::make_shared<ConsoleLayer>(stdout, Level::Trace, Level::Info, colour);
}

std::shared_ptr<ConsoleLayer> ConsoleLayer::standard_error(bool colour) {
  return std::make_shared<ConsoleLayer>(stderr, Level::Warn, Level::Error, colour);
}

bool ConsoleLayer::accepts(Level level, std::string_view) const {
  return level >= most_verbose_ && level <= least_verbose_;
}

std::string ConsoleLayer::format_line(const Event& event, std::chrono::system_clock::time_point when, bool colour) {
  std::string line;
  line.reserve(128);
  // Wraps whatever `write` appends in `style` and a reset, and only when colour is on. With colour
  // off the line carries no escape codes at all.
  const auto paint = [&](std::string_view style, auto&& write) {
    if (colour) line += style;
    write();
    if (colour) line += kReset;
  };
  paint(kDim, [&] { append_timestamp(line, when); });
  line += ' ';
  // Right-aligns the level name to width five, so " INFO" lines up with "ERROR".
  paint(level_colour(event.level), [&] { fmt::format_to(std::back_inserter(line), "{:>5}", level_name(event.level)); });
  line += ' ';
  paint(kDim, [&] {
    line += event.target;
    line += ':';
  });
  for (const auto& field : event.fields) {
    // A "message" field is written bare, wherever it falls among the fields. An empty message adds
    // nothing, not even its space.
    if (field.name == "message") {
      if (field.value.empty()) continue;
      line += ' ';
      line += field.value;
      continue;
    }
    line += ' ';
    paint(kItalic, [&] { line += field.name; });
    paint(kDim, [&] { line += '='; });
    // String values are quoted through kjson's debug quoting. Other values are already a debug
    // rendering, so they go in as they are.
    if (field.is_string) {
      kjson::append_debug_quoted(line, field.value);
    } else {
      line += field.value;
    }
  }
  line += '\n';
  return line;
}

void ConsoleLayer::on_event(const Event& event) {
  const auto line = format_line(event, std::chrono::system_clock::now(), colour_);
  ::flockfile(out_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  ::funlockfile(out_);
}

// Any non-empty value, even "0", turns colour off.
bool colour_from_no_color(std::string_view no_color) { return no_color.empty(); }

}  // namespace klog
