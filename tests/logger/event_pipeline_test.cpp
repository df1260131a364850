// The facility with a real pipeline installed process-wide: the build-time
// maximum, the filter's enabled check before formatting, and the spdlog bridge.
// One test, since a process installs its subscriber only once.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "logger/bridge.h"
#include "logger/event.h"
#include "logger/pipeline.h"

namespace {

struct Seen {
  klog::Level level;
  std::string target;
  std::string message;
};

struct RecordingLayer : klog::Layer {
  std::mutex mutex;
  std::vector<Seen> seen;
  void on_event(const klog::Event& e) override {
    std::lock_guard lock(mutex);
    seen.push_back({e.level, std::string(e.target), e.fields.empty() ? "" : e.fields[0].value});
  }
};

TEST(EventPipeline, FilteredEventsAreNeverFormattedAndBridgedRecordsMeetTheFilter) {
  EXPECT_FALSE(klog::enabled(klog::Level::Error, "x")) << "nothing passes before a subscriber is installed";

  auto layer = std::make_shared<RecordingLayer>();
  auto pipeline = std::make_shared<klog::Pipeline>(*klog::Filter::parse("trace,quiet=error,log=info"),
                                                   std::vector<std::shared_ptr<klog::Layer>>{layer});
  ASSERT_TRUE(klog::set_global_subscriber(pipeline));
  EXPECT_FALSE(klog::set_global_subscriber(pipeline));
  klog::install_spdlog_bridge();

  // The own call sites: those below the build's level cap (KAVO_LOG_MAX_LEVEL) are compiled
  // out whatever the filter says; the rest meet the filter, which rejects some before their
  // arguments are formatted.
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  KLOG_DEBUG("loud", "own debug {}", count());
  KLOG_INFO("loud", "own info {}", count());
  KLOG_WARN("quiet::inner", "filtered {}", count());
  KLOG(klog::Level::Warn, "quiet", {klog::field("n", count())}, "filtered");
  KLOG_WARN("loud", "kept {}", count());
  KLOG_ERROR("quiet", "error passes {}", count());

  std::vector<Seen> expected;
  int formatted = 0;
  for (const Seen& site :
       {Seen{klog::Level::Debug, "loud", "own debug"}, Seen{klog::Level::Info, "loud", "own info"},
        Seen{klog::Level::Warn, "loud", "kept"}, Seen{klog::Level::Error, "quiet", "error passes"}}) {
    if (!klog::statically_enabled(site.level)) continue;
    expected.push_back({site.level, site.target, fmt::format("{} {}", site.message, ++formatted)});
  }
  EXPECT_EQ(evaluated, formatted) << "a filtered or compiled-out event evaluated its arguments";

  // A direct emit is not held to the build-time maximum, only to the filter.
  klog::emit(klog::Event{klog::Level::Debug, "loud", {klog::Field{"message", "direct debug", false}}});
  klog::emit(klog::Event{klog::Level::Debug, "quiet", {klog::Field{"message", "direct filtered", false}}});

  spdlog::debug("bridged debug");  // below log=info
  spdlog::info("bridged {}", 1);
  spdlog::critical("bridged critical");
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::info);

  expected.push_back({klog::Level::Debug, "loud", "direct debug"});
  expected.push_back({klog::Level::Info, "log", "bridged 1"});
  expected.push_back({klog::Level::Error, "log", "bridged critical"});

  std::lock_guard lock(layer->mutex);
  ASSERT_EQ(layer->seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(layer->seen[i].level, expected[i].level) << i;
    EXPECT_EQ(layer->seen[i].target, expected[i].target) << i;
    EXPECT_EQ(layer->seen[i].message, expected[i].message) << i;
  }
}

}  // namespace
