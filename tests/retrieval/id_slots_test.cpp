// IdSlots against std::unordered_map under the index's own use: inserts (some of known ids),
// swap removals, growth from empty and from a reserve, and clearing.
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "retrieval/id_slots.h"

namespace kavo::retrieval {
namespace {

struct Model {
  IdSlots slots;
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::size_t> want;

  void insert(const std::string& id) {
    const auto [pos, inserted] = slots.find_or_insert(id, ids.size(), ids);
    const auto known = want.find(id);
    ASSERT_EQ(inserted, known == want.end()) << id;
    if (!inserted) {
      ASSERT_EQ(pos, known->second) << id;
      return;
    }
    ASSERT_EQ(pos, ids.size());
    want.emplace(id, pos);
    ids.push_back(id);
  }

  // The index's removal: the last entry moves into the freed position.
  void remove(const std::string& id) {
    const auto erased = slots.erase(id, ids);
    const auto known = want.find(id);
    ASSERT_EQ(erased.has_value(), known != want.end()) << id;
    if (!erased) return;
    ASSERT_EQ(*erased, known->second);
    want.erase(known);
    const std::size_t pos = *erased, last = ids.size() - 1;
    if (pos != last) {
      ids[pos] = std::move(ids[last]);
      slots.repoint(ids[pos], last, pos);
      want[ids[pos]] = pos;
    }
    ids.pop_back();
  }

  void check(const std::vector<std::string>& probes) const {
    ASSERT_EQ(slots.size(), want.size());
    for (const std::string& id : probes) {
      const auto got = slots.find(id, ids);
      const auto known = want.find(id);
      ASSERT_EQ(got.has_value(), known != want.end()) << id;
      if (got) {
        ASSERT_EQ(*got, known->second) << id;
      }
    }
  }
};

TEST(IdSlots, AgreesWithAMapThroughInsertsRemovalsAndClears) {
  std::mt19937 rng(5);
  // Few distinct ids, so that inserts of known ids, removals of present ones and long probe
  // runs (through the removals' backward shifts) all happen often.
  std::vector<std::string> universe;
  for (int i = 0; i < 600; ++i) universe.push_back(i % 3 == 0 ? std::to_string(i) : "id-" + std::to_string(i * 7919));
  universe.push_back("");
  for (std::size_t reserve : {0u, 1000u}) {
    Model m;
    m.slots.reserve(reserve, m.ids);
    for (int step = 0; step < 20000; ++step) {
      const std::string& id = universe[rng() % universe.size()];
      if (rng() % 3 == 0) {
        m.remove(id);
      } else {
        m.insert(id);
      }
      if (step % 997 == 0) m.check(universe);
      if (step == 12000) {
        m.slots.clear();
        m.ids.clear();
        m.want.clear();
        m.check(universe);
      }
    }
    m.check(universe);
  }
}

TEST(IdSlots, EmptyFindsNothing) {
  IdSlots slots;
  const std::vector<std::string> ids;
  EXPECT_FALSE(slots.find("a", ids));
  EXPECT_FALSE(slots.erase("a", ids));
  EXPECT_EQ(slots.size(), 0u);
}

}  // namespace
}  // namespace kavo::retrieval
