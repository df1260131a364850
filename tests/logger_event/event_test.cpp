#include "logger/event.h"

#include <gtest/gtest.h>

namespace {

struct Recorder : klog::Subscriber {
  std::vector<klog::Event> seen;
  std::vector<std::string> targets;
  void on_event(const klog::Event& e) override {
    seen.push_back(e);
    targets.emplace_back(e.target);
  }
};

TEST(Event, LevelsBelowWarnAreDiscardedAtTheCallSite) {
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(klog::set_global_subscriber(recorder));
  EXPECT_FALSE(klog::set_global_subscriber(std::make_shared<Recorder>()));

  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  KLOG_INFO("t::a", "info {}", count());
  KLOG_DEBUG("t::a", "debug {}", count());
  KLOG_WARN("t::b", "warn {}", count());
  KLOG(klog::Level::Error, "t::c", {klog::field("n", 5), klog::field("s", "x")}, "");

  EXPECT_EQ(evaluated, 1);  // only the warn's arguments ran
  ASSERT_EQ(recorder->seen.size(), 2u);
  EXPECT_EQ(recorder->targets[0], "t::b");
  EXPECT_EQ(recorder->seen[0].fields[0].name, "message");
  EXPECT_EQ(recorder->seen[0].fields[0].value, "warn 1");
  const auto& f = recorder->seen[1].fields;
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1].value, "5");
  EXPECT_FALSE(f[1].is_string);
  EXPECT_TRUE(f[2].is_string);
}

}  // namespace
