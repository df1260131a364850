/*
 * Tests of the console layer. `format_line` turns an event and a timestamp into one text line,
 * with the level optionally wrapped in ANSI colour codes. `colour_from_no_color` maps a raw
 * setting value to a colour flag. A `Pipeline` built from a `Filter` and two `ConsoleLayer`s, each
 * given a level range and a temporary file, routes every event that passes the filter to exactly
 * one of the files.
 */
#include "logger/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kbase/env.h"
#include "logger/pipeline.h"

namespace {

using klog::ConsoleLayer;
using klog::Event;
using klog::Field;
using klog::Level;

// 2024-03-07T12:34:56.789012Z
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::microseconds(1709814896789012));

// The event has a formatted message, a non-string field and a string field (third `Field` member
// `true`), so one line shows how each kind is printed.
Event warn_event() {
  return Event{Level::Warn,
               "kavo_embedder_lib::proc_client",
               {Field{"message", "Failed to cancel job 7", false}, Field{"job_id", "7", false},
                Field{"why", "say \"no\"", true}}};
}

// The level is padded to five characters (" WARN" beside "ERROR") and the target is followed by a
// colon. Other fields follow the message as name=value. The string field is quoted with its inner
// quotes escaped, while `job_id` is printed bare.
TEST(ConsoleLine, PlainFormHasTimeLevelTargetMessageAndFields) {
  EXPECT_EQ(ConsoleLayer::format_line(warn_event(), kWhen, false),
            "2024-03-07T12:34:56.789012Z  WARN kavo_embedder_lib::proc_client: Failed to cancel job 7 job_id=7 "
            "why=\"say \\\"no\\\"\"\n");

  // An empty message leaves no gap, so the first field follows "t: " directly.
  const Event no_message{Level::Error, "t", {Field{"message", "", false}, Field{"n", "5", false}}};
  EXPECT_EQ(ConsoleLayer::format_line(no_message, kWhen, false), "2024-03-07T12:34:56.789012Z ERROR t: n=5\n");
}

// Only the padded level sits between the escape codes; the message and the trailing newline are
// still plain text.
TEST(ConsoleLine, ColouredFormPaintsTheLevel) {
  const auto line = ConsoleLayer::format_line(warn_event(), kWhen, true);
  EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << line;
  EXPECT_NE(line.find("Failed to cancel job 7"), std::string::npos);
  EXPECT_TRUE(line.ends_with("\n"));
  const Event error{Level::Error, "t", {Field{"message", "boom", false}}};
  EXPECT_NE(ConsoleLayer::format_line(error, kWhen, true).find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

// Unset and empty both keep colour on, while any non-empty value, even "0", turns it off.
TEST(ConsoleColour, OnlyANonEmptyNoColorTurnsItOff) {
  struct Case {
    const char* value;  // nullptr: unset
    bool colour;
  };
  for (const Case c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"0", false}}) {
    EXPECT_EQ(klog::colour_from_no_color(kbase::EnvValue::from_raw(c.value).raw()), c.colour)
        << (c.value ? c.value : "(unset)");
  }
}

// Reads back everything written to a tmpfile. After flushing, the current position equals the
// number of bytes written, which sets the buffer size. The buffer is then trimmed to the count
// `fread` actually returned.
std::string contents(std::FILE* file) {
  std::fflush(file);
  std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  text.resize(std::fread(text.data(), 1, text.size(), file));
  return text;
}

// "info,quiet=error" drops debug everywhere and drops warn under "quiet". The first layer takes
// Trace through Info and the second Warn through Error, so each passed event appears in exactly
// one file. `max_level_hint` is Info, the most verbose level any directive allows.
TEST(ConsolePipeline, SplitsByLevelAfterTheFilter) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  klog::Pipeline pipeline(*klog::Filter::parse("info,quiet=error"),
                          {std::make_shared<ConsoleLayer>(out, Level::Trace, Level::Info, false),
                           std::make_shared<ConsoleLayer>(err, Level::Warn, Level::Error, false)});
  struct Case {
    Level level;
    const char* target;
    const char* text;
  };
  const Case cases[] = {
      {Level::Debug, "a", "filtered-debug"},      {Level::Info, "a", "to-stdout"},
      {Level::Warn, "a", "warn-to-stderr"},       {Level::Error, "a", "error-to-stderr"},
      {Level::Warn, "quiet::x", "filtered-warn"},
  };
  for (const auto& c : cases) {
    // The facility asks enabled() before it hands an event over.
    if (pipeline.enabled(c.level, c.target)) {
      pipeline.on_event(Event{c.level, c.target, {Field{"message", c.text, false}}});
    }
  }
  const auto out_text = contents(out);
  const auto err_text = contents(err);
  EXPECT_NE(out_text.find(" INFO a: to-stdout\n"), std::string::npos) << out_text;
  EXPECT_EQ(out_text.find("stderr"), std::string::npos) << out_text;
  EXPECT_NE(err_text.find(" WARN a: warn-to-stderr\n"), std::string::npos) << err_text;
  EXPECT_NE(err_text.find("ERROR a: error-to-stderr\n"), std::string::npos) << err_text;
  EXPECT_EQ(err_text.find("stdout"), std::string::npos) << err_text;
  // Neither the debug case nor the warn under "quiet::x" reaches either file.
  EXPECT_EQ((out_text + err_text).find("filtered"), std::string::npos);
  EXPECT_EQ(pipeline.max_level_hint(), Level::Info);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
