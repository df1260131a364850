/*
 * Tests the page handles and page trackers. A WritablePage gives its buffer back to its owner when
 * it is destroyed, keyed by the page offset, and a moved-from handle gives nothing back. Asking
 * for mutable memory dies if the buffer is shared. PageTrackerPolicy comes in two modes: track
 * records page numbers and dies on misuse, while ignore records nothing. After close() a policy
 * reports Closed and empty. AllocatedPagesTracker hands out that one policy through lock().
 */
#include "page_store/page.h"

#include <map>
#include <memory>

#include <gtest/gtest.h>

namespace pelm {
namespace {

// Records what a WritablePage hands back.
class RecordingOwner : public WritablePageOwner {
 public:
  void return_page(std::uint64_t offset, SharedPageBuffer buffer) noexcept override {
    // The map is keyed by offset, so a test can look up what a handle returned for a given page; a
    // second return at the same offset overwrites the first.
    returned[offset] = std::move(buffer);
  }
  std::map<std::uint64_t, SharedPageBuffer> returned;
};

TEST(WritablePageTest, ReturnsItsBufferWithChangesOnDrop) {
  auto owner = std::make_shared<RecordingOwner>();
  {
    WritablePage page(owner, 8192, std::make_shared<PageBuffer>(16));
    page.mem_mut()[3] = 0xAB;
    // Only `moved` returns its buffer at scope end, so exactly one entry appears after the block.
    WritablePage moved = std::move(page);  // the moved-from handle returns nothing
    EXPECT_TRUE(owner->returned.empty());
  }
  ASSERT_EQ(owner->returned.size(), 1u);
  EXPECT_EQ((*owner->returned.at(8192))[3], 0xAB);
}

TEST(WritablePageDeathTest, WritingASharedBufferIsFatal) {
  auto buffer = std::make_shared<PageBuffer>(16);
  // The local `buffer` keeps a second reference, which is what makes mem_mut die with a message
  // containing "shared".
  WritablePage page(nullptr, 0, buffer);
  EXPECT_DEATH((void)page.mem_mut(), "shared");
}

TEST(PageTrackerPolicyTest, TrackRecordsAllocationsAndFrees) {
  auto policy = PageTrackerPolicy::track();
  EXPECT_TRUE(policy.is_empty());
  policy.insert(PageNumber(0, 1, 0));
  policy.insert(PageNumber(0, 1, 1));
  EXPECT_FALSE(policy.is_empty());
  policy.remove(PageNumber(0, 1, 0));
  EXPECT_EQ(policy.pages().size(), 1u);
  // close() drops whatever was still tracked: one page remains before it, yet is_empty is true
  // after.
  policy.close();
  EXPECT_EQ(policy.kind(), PageTrackerPolicy::Kind::Closed);
  EXPECT_TRUE(policy.is_empty());
}

TEST(PageTrackerPolicyTest, IgnoreRecordsNothing) {
  auto policy = PageTrackerPolicy::ignore();
  policy.insert(PageNumber(0, 1, 0));
  // Under ignore, removing a page that was never inserted is not fatal; under track it is, as
  // shown below.
  policy.remove(PageNumber(0, 9, 0));
  EXPECT_TRUE(policy.is_empty());
}

// Each EXPECT_DEATH block runs separately, so every block builds its own fresh policy.
TEST(PageTrackerPolicyDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(
      {
        auto p = PageTrackerPolicy::ignore();
        p.close();
        p.insert(PageNumber(0, 1, 0));
      },
      "Page tracker is closed");
  EXPECT_DEATH(
      {
        auto p = PageTrackerPolicy::track();
        p.close();
        p.close();
      },
      "Page tracker is closed");
  EXPECT_DEATH(
      {
        auto p = PageTrackerPolicy::track();
        p.insert(PageNumber(0, 1, 0));
        p.insert(PageNumber(0, 1, 0));
      },
      "already tracked");
  EXPECT_DEATH(
      {
        auto p = PageTrackerPolicy::track();
        p.remove(PageNumber(0, 1, 0));
      },
      "not tracked");
}

TEST(AllocatedPagesTrackerTest, LockGivesTheSharedPolicy) {
  auto tracker = std::make_shared<AllocatedPagesTracker>(PageTrackerPolicy::track());
  // Both lock() calls reach the same policy, so the insert made through the first is counted
  // through the second.
  tracker->lock()->insert(PageNumber(0, 4, 0));
  EXPECT_EQ(tracker->lock()->pages().count(PageNumber(0, 4, 0)), 1u);
}

}  // namespace
}  // namespace pelm
