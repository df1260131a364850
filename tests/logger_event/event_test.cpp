/*
 * Tests the klog call-site macros with a Recorder subscriber installed globally. At run time the
 * test works out, through statically_enabled, which levels the build cap keeps. It then checks
 * that only the kept call sites evaluated their arguments and emitted events, and that events
 * carry their target, a leading "message" field and any extra fields.
 */
#include "logger/event.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace {

// Copies every event, and keeps each event's target as a separate std::string for comparison.
struct Recorder : klog::Subscriber {
  std::vector<klog::Event> seen;
  std::vector<std::string> targets;
  void on_event(const klog::Event& e) override {
    seen.push_back(e);
    targets.emplace_back(e.target);
  }
};

// The build's level cap (KAVO_LOG_MAX_LEVEL, warn by default) decides which call sites emit:
// the others are discarded before their arguments are evaluated.
TEST(Event, LevelsBelowTheBuildMaximumAreDiscardedAtTheCallSite) {
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(klog::set_global_subscriber(recorder));
  // Only the first install succeeds; a second call returns false and leaves the recorder in place.
  EXPECT_FALSE(klog::set_global_subscriber(std::make_shared<Recorder>()));

  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  KLOG_TRACE("t::a", "trace {}", count());
  KLOG_DEBUG("t::a", "debug {}", count());
  KLOG_INFO("t::a", "info {}", count());
  KLOG_WARN("t::b", "warn {}", count());
  KLOG(klog::Level::Error, "t::c", {klog::field("n", 5), klog::field("s", "x")}, "");

  // What the cap keeps of the sites above, each numbered by the evaluations so far.
  std::vector<std::pair<std::string, std::string>> expected;  // target, message
  int kept = 0;
  for (auto [level, target, word] : {std::tuple{klog::Level::Trace, "t::a", "trace"},
                                     {klog::Level::Debug, "t::a", "debug"},
                                     {klog::Level::Info, "t::a", "info"},
                                     {klog::Level::Warn, "t::b", "warn"}}) {
    // Numbers count only the kept sites, in order. For example, if only Warn passes the cap, the
    // sole expected message is "warn 1", matching count() having run once.
    if (klog::statically_enabled(level)) expected.emplace_back(target, fmt::format("{} {}", word, ++kept));
  }
  expected.emplace_back("t::c", "");
  EXPECT_EQ(evaluated, kept) << "only the kept sites' arguments ran";
  ASSERT_EQ(recorder->seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(recorder->targets[i], expected[i].first) << i;
    EXPECT_EQ(recorder->seen[i].fields[0].name, "message") << i;
    EXPECT_EQ(recorder->seen[i].fields[0].value, expected[i].second) << i;
  }
  // The last event holds message, n and s: the integer 5 becomes the text "5" with is_string
  // false, and "x" is marked as a string.
  const auto& f = recorder->seen.back().fields;
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1].value, "5");
  EXPECT_FALSE(f[1].is_string);
  EXPECT_TRUE(f[2].is_string);
}

}  // namespace
