/*
 * Checks PageNumberSet against a std::set of (region, index, order) tuples. Random inserts and
 * erases must agree on every return value and on the size, and a walk with for_each must visit
 * each member exactly once. Pages that differ in any one field must stay distinct members.
 */
#include "page_store/page_number_set.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace pelm {
namespace {

using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>;
// A tuple key makes the model compare all three fields, the order included.
Key key_of(PageNumber p) { return {p.region, p.page_index, p.page_order}; }

std::set<Key> members(const PageNumberSet& set) {
  std::set<Key> out;
  // A false .second means for_each handed out the same page twice.
  set.for_each([&](PageNumber p) { EXPECT_TRUE(out.insert(key_of(p)).second) << "visited twice: " << p.to_string(); });
  return out;
}

// Random inserts and erases over a small, dense key space (long probe runs, many removals from
// the middle of a run), checked against a model after every step.
TEST(PageNumberSet, AgreesWithAModelThroughGrowthRemovalAndClear) {
  struct Case {
    const char* name;
    std::uint32_t regions;
    std::uint32_t indexes;
    int steps;
  };
  const std::vector<Case> cases = {
      {"a few pages", 1, 8, 500},
      {"one region, dense", 1, 3000, 20000},
      {"many regions", 40, 200, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    PageNumberSet set;
    std::set<Key> model;
    for (int step = 0; step < c.steps; ++step) {
      // Orders 0 to 2 let one region and index appear as three distinct members.
      const PageNumber p(rng() % c.regions, rng() % c.indexes, static_cast<std::uint8_t>(rng() % 3));
      const bool present = model.contains(key_of(p));
      // One step in three erases. Insert and erase report whether the set changed, which the model
      // predicts from present.
      if (rng() % 3 == 0) {
        ASSERT_EQ(set.erase(p), present);
        model.erase(key_of(p));
      } else {
        ASSERT_EQ(set.insert(p), !present);
        model.insert(key_of(p));
      }
      ASSERT_EQ(set.size(), model.size());
      ASSERT_TRUE(set.contains(p) == model.contains(key_of(p)));
      // A full walk costs the whole set, so it runs every 997 steps and once at the end.
      if (step % 997 == 0) {
        ASSERT_EQ(members(set), model);
        for (const auto& [r, i, o] : model) ASSERT_TRUE(set.contains(PageNumber(r, i, o)));
      }
    }
    ASSERT_EQ(members(set), model);
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_TRUE(members(set).empty());
    for (const auto& [r, i, o] : model) EXPECT_FALSE(set.contains(PageNumber(r, i, o)));
    // Usable again after a clear that kept or released its table.
    EXPECT_TRUE(set.insert(PageNumber(0, 1, 0)));
    EXPECT_TRUE(set.contains(PageNumber(0, 1, 0)));
    EXPECT_EQ(set.size(), 1u);
  }
}

TEST(PageNumberSet, PagesDifferingOnlyInOrderOrRegionAreDistinct) {
  PageNumberSet set;
  EXPECT_FALSE(set.contains(PageNumber(0, 0, 0)));
  EXPECT_FALSE(set.erase(PageNumber(0, 0, 0)));
  EXPECT_TRUE(set.insert(PageNumber(0, 5, 0)));
  EXPECT_FALSE(set.contains(PageNumber(0, 5, 1)));
  EXPECT_FALSE(set.contains(PageNumber(1, 5, 0)));
  EXPECT_TRUE(set.insert(PageNumber(0, 5, 1)));
  EXPECT_TRUE(set.insert(PageNumber(1, 5, 0)));
  // Re-inserting a present page returns false and leaves the size at three.
  EXPECT_FALSE(set.insert(PageNumber(0, 5, 0)));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.erase(PageNumber(0, 5, 1)));
  EXPECT_TRUE(set.contains(PageNumber(0, 5, 0)));
  EXPECT_TRUE(set.contains(PageNumber(1, 5, 0)));
}

}  // namespace
}  // namespace pelm
