// The second-chance cache behind the read cache and the write buffer: eviction order, stale
// queue keys, and the open-addressing table under long collision runs.
#include "page_store/lru_cache.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <utility>

#include <gtest/gtest.h>

namespace pelm {
namespace {

// Inserting three new keys returns no previous value each time. The get on 0 sets its reference
// flag, so the pop that reaches 0 first clears the flag and requeues it behind 4096 and 8192,
// giving the order 4096, 8192, 0.
TEST(LruCache, EvictsInSecondChanceOrder) {
  LRUCache<int> cache;
  // The values are k / 4096, so 0, 1 and 2; insert hands back the replaced value, which is empty
  // for a new key.
  for (std::uint64_t k : {0, 4096, 8192}) EXPECT_FALSE(cache.insert(k, static_cast<int>(k / 4096)));
  ASSERT_NE(cache.get(0), nullptr);  // 0 gets a second chance

  std::vector<std::uint64_t> order;
  while (auto popped = cache.pop_lowest_priority()) order.push_back(popped->first);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{4096, 8192, 0}));
  EXPECT_TRUE(cache.empty());
  EXPECT_FALSE(cache.pop_lowest_priority());
}

// get_mut sets the flag on 0. Re-inserting 0 returns the old 1, clears the flag and leaves 0 at
// the front of the queue, so the first pop evicts 0 with its new value 10.
TEST(LruCache, ReplacingKeepsQueuePlaceAndClearsTheFlag) {
  LRUCache<int> cache;
  cache.insert(0, 1);
  cache.insert(4096, 2);
  ASSERT_NE(cache.get_mut(0), nullptr);
  EXPECT_EQ(cache.insert(0, 10), std::optional<int>(1));  // flag cleared again
  // A replacement adds no second queue key, as in Model::insert, which pushes only new keys.
  EXPECT_EQ(cache.queue_len(), 2u);
  auto first = cache.pop_lowest_priority();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::pair<std::uint64_t, int>{0, 10}));
}

// Removal leaves the key in the queue. The bound of 2 * size + 2 holds only if removals also drain
// stale keys, as Model::remove does two at a time.
TEST(LruCache, RemovalKeepsStaleQueueKeysBounded) {
  LRUCache<int> cache;
  for (std::uint64_t i = 0; i < 1000; ++i) cache.insert(i * 4096, 0);
  for (std::uint64_t i = 0; i < 990; ++i) ASSERT_TRUE(cache.remove(i * 4096));
  EXPECT_EQ(cache.size(), 10u);
  EXPECT_LE(cache.queue_len(), 2 * cache.size() + 2);
  EXPECT_FALSE(cache.remove(12345));
}

// The reference: the same second-chance rules over an ordered map.
struct Model {
  // Each key's value, paired with its reference flag.
  std::map<std::uint64_t, std::pair<int, bool>> map;
  std::deque<std::uint64_t> queue;

  std::optional<int> insert(std::uint64_t k, int v) {
    auto it = map.find(k);
    if (it == map.end()) {
      map[k] = {v, false};
      queue.push_back(k);
      return std::nullopt;
    }
    // std::exchange returns the old pair, so the old value comes back while the flag is reset and
    // the queue place is kept.
    return std::exchange(it->second, {v, false}).first;
  }
  std::optional<int> get(std::uint64_t k) {
    auto it = map.find(k);
    if (it == map.end()) return std::nullopt;
    it->second.second = true;
    return it->second.first;
  }
  std::optional<int> remove(std::uint64_t k) {
    auto it = map.find(k);
    if (it == map.end()) return std::nullopt;
    const int v = it->second.first;
    map.erase(it);
    // Compaction starts only once stale keys outnumber live ones twice over. With 1000 keys, the
    // 501st removal leaves 499 entries and 1000 queue keys, which is over 998, so the two front
    // keys, both removed, are dropped.
    if (queue.size() > 2 * map.size()) {
      for (int i = 0; i < 2 && !queue.empty(); ++i) {
        const std::uint64_t f = queue.front();
        queue.pop_front();
        if (auto e = map.find(f); e != map.end()) {
          // Live keys are requeued with their flag cleared; the cache must do the same, because
          // pops are compared step by step.
          e->second.second = false;
          queue.push_back(f);
        }
      }
    }
    return v;
  }
  std::optional<std::pair<std::uint64_t, int>> pop() {
    while (!queue.empty()) {
      const std::uint64_t f = queue.front();
      queue.pop_front();
      auto e = map.find(f);
      if (e == map.end()) continue;
      // A flagged entry gets its second chance: the flag is cleared and the key moves to the back.
      // Each entry is skipped at most once this way, so the loop ends.
      if (e->second.second) {
        e->second.second = false;
        queue.push_back(f);
        continue;
      }
      std::pair<std::uint64_t, int> out{f, e->second.first};
      map.erase(e);
      return out;
    }
    return std::nullopt;
  }
};

// Random operations over few keys, so that the table grows, wraps and shifts runs back on removal;
// every answer and the final contents must match the reference.
TEST(LruCache, MatchesReferenceUnderRandomOperations) {
  struct Case {
    std::uint64_t keys;
    std::uint64_t stride;
  };
  // Keys are multiples of the stride, so the cases differ in key count and in how far apart the
  // keys lie.
  for (const Case c : {Case{40, 4096}, Case{300, 4096}, Case{300, 1}, Case{2000, 4096 * 131}}) {
    SCOPED_TRACE(testing::Message() << "keys " << c.keys << " stride " << c.stride);
    LRUCache<int> cache;
    Model model;
    // Seeding with the key count makes each case replay the same operations.
    std::mt19937_64 rng(c.keys);
    for (int step = 0; step < 40000; ++step) {
      const std::uint64_t key = (rng() % c.keys) * c.stride;
      // Three eighths of steps insert, two eighths remove, and one eighth each gets, pops or
      // checks contains.
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
          const int v = static_cast<int>(rng() % 1000);
          ASSERT_EQ(cache.insert(key, v), model.insert(key, v));
          break;
        }
        case 3: {
          const int* got = cache.get(key);
          const auto want = model.get(key);
          ASSERT_EQ(got != nullptr, want.has_value());
          if (got) {
            ASSERT_EQ(*got, *want);
          }
          break;
        }
        case 4:
        case 5: ASSERT_EQ(cache.remove(key), model.remove(key)); break;
        case 6: ASSERT_EQ(cache.pop_lowest_priority(), model.pop()); break;
        default: ASSERT_EQ(cache.contains(key), model.map.contains(key)); break;
      }
      ASSERT_EQ(cache.size(), model.map.size());
    }
    std::map<std::uint64_t, int> contents;
    cache.for_each([&](std::uint64_t k, int& v) { contents[k] = v; });
    std::map<std::uint64_t, int> want;
    for (const auto& [k, e] : model.map) want[k] = e.first;
    EXPECT_EQ(contents, want);
    while (auto popped = model.pop()) ASSERT_EQ(cache.pop_lowest_priority(), popped);
    EXPECT_TRUE(cache.empty());
  }
}

TEST(LruCache, ClearEmptiesMapAndQueue) {
  LRUCache<int> cache;
  for (std::uint64_t i = 0; i < 100; ++i) cache.insert(i * 4096, 1);
  cache.clear();
  EXPECT_TRUE(cache.empty());
  // The queue is emptied too, stale keys included.
  EXPECT_EQ(cache.queue_len(), 0u);
  EXPECT_FALSE(cache.contains(0));
  EXPECT_FALSE(cache.pop_lowest_priority());
  cache.insert(0, 2);
  EXPECT_EQ(*cache.get(0), 2);
}

}  // namespace
}  // namespace pelm
