// IdSlots against std::unordered_map under the index's own use: inserts (some of known ids),
// swap removals, growth from empty and from a reserve, and clearing.
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "kbase/keyed_hash.h"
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

// Ids of one std::hash value, made by inverting the standard library's string hash (the
// 64-bit Murmur-style _Hash_bytes of libstdc++, seed 0xc70f6907) over two 8-byte blocks: for
// any first block there is a second one that brings the state back to the same value.
std::vector<std::string> ids_of_one_std_hash(std::size_t count) {
  using u64 = std::uint64_t;
  const u64 mul = (u64{0xc6a4a793} << 32) + 0x5bd1e995;
  u64 inverse = mul;
  for (int i = 0; i < 6; ++i) inverse *= 2 - mul * inverse;
  const auto shift_mix = [](u64 v) { return v ^ (v >> 47); };
  const auto mix = [&](u64 k) { return shift_mix(k * mul) * mul; };
  const auto unmix = [&](u64 d) { return shift_mix(d * inverse) * inverse; };
  const u64 start = u64{0xc70f6907} ^ (16 * mul);
  std::vector<std::string> ids;
  for (u64 first = 0; ids.size() < count; ++first) {
    const u64 second = unmix((((start ^ mix(first)) * mul)) ^ 0x0123456789abcdefULL);
    std::string id(16, '\0');
    std::memcpy(id.data(), &first, 8);
    std::memcpy(id.data() + 8, &second, 8);
    ids.push_back(std::move(id));
  }
  return ids;
}

// A client that knows the standard hash could send ids that all share one home slot: each
// insert would then walk every earlier one (quadratic time under the index's write locks).
// The keyed hash spreads them like any other ids.
TEST(IdSlots, IdsOfOneStandardHashStillSpreadOut) {
  const auto ids = ids_of_one_std_hash(20'000);
  std::unordered_map<std::size_t, int> std_hashes;
  for (const auto& id : ids) ++std_hashes[std::hash<std::string_view>{}(id)];
  ASSERT_EQ(std_hashes.size(), 1u) << "the fixture no longer matches the standard library's hash";

  // (Not the model: its std::unordered_map would itself take quadratic time here.)
  IdSlots slots;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(slots.find_or_insert(ids[i], i, ids), std::make_pair(i, true));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(slots.find(ids[i], ids), i);
  EXPECT_LT(slots.longest_run(), 200u);
}

// The same ids in a hash table of the handlers' kind (hits by id): its buckets stay short.
TEST(KeyedStringHash, IdsOfOneStandardHashSpreadOverTheBuckets) {
  const auto ids = ids_of_one_std_hash(20'000);
  std::unordered_set<std::string, kbase::KeyedStringHash> set(ids.begin(), ids.end());
  ASSERT_EQ(set.size(), ids.size());
  std::size_t largest = 0;
  for (std::size_t b = 0; b < set.bucket_count(); ++b) largest = std::max(largest, set.bucket_size(b));
  EXPECT_LT(largest, 20u);
}

}  // namespace
}  // namespace kavo::retrieval
