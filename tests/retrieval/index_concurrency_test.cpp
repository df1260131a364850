// Adds, removals, clears, lookups and searches on one index from several threads. Every
// reader checks what a consistent index guarantees: ids, vectors and metadata of one
// position belong together, hits are unique and ordered, and filters hold.
#include <atomic>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "retrieval/quantized.h"

namespace kavo::retrieval {
namespace {

using Json = nlohmann::json;
using Meta = std::optional<Json>;

constexpr std::size_t kDimension = 24;
constexpr int kIds = 300;

std::string id_of(int n) { return "book" + std::to_string(n % 5) + "::" + std::to_string(n); }

// Each id always gets the same vector and metadata, so any mix-up shows.
std::vector<float> vector_of(int n) {
  std::vector<float> v(kDimension);
  for (std::size_t i = 0; i < kDimension; ++i) v[i] = std::sin(static_cast<float>(n * 31 + i * 7));
  return v;
}

// Seventeen more keys that every entry holds: a filter naming them all and "parity" has more
// pairs than the index keeps columns for, so "parity" is tried on the entries themselves.
constexpr int kPads = 17;

Meta metadata_of(int n) {
  Json meta{{"n", std::to_string(n)}, {"parity", n % 2 ? "odd" : "even"}};
  for (int p = 0; p < kPads; ++p) meta["p" + std::to_string(p)] = "x";
  return meta;
}

FilterMap even_filter(bool many_keys) {
  FilterMap filters{{"parity", "even"}};
  for (int p = 0; many_keys && p < kPads; ++p) filters["p" + std::to_string(p)] = "X";
  return filters;
}

bool ordered(const Hit& a, const Hit& b) {
  if (std::isnan(b.score)) return true;
  return !std::isnan(a.score) && a.score >= b.score;
}

void run(bool use_f16) {
  QuantizedIndex index(kDimension, use_f16);
  const std::vector<float> query = vector_of(12345);

  // The score each id must get, from a quiet index.
  std::map<std::string, std::uint32_t> expected_score;
  {
    QuantizedIndex quiet(kDimension, use_f16);
    for (int n = 0; n < kIds; ++n) {
      ASSERT_TRUE(quiet.add(std::vector<std::string>{id_of(n)}, std::vector<std::vector<float>>{vector_of(n)}));
    }
    const auto hits = quiet.search_with_filters(query, kIds);
    ASSERT_TRUE(hits);
    for (const Hit& h : *hits) expected_score[h.id] = std::bit_cast<std::uint32_t>(h.score);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto fail = [&](const std::string&) { failures.fetch_add(1); };

  auto writer = [&](std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (int op = 0; op < 1500; ++op) {
      if (rng() % 3 == 0) {
        (void)index.remove(id_of(static_cast<int>(rng() % kIds)));
        continue;
      }
      std::vector<std::string> ids;
      std::vector<std::vector<float>> vectors;
      std::vector<Meta> metadata;
      for (int i = static_cast<int>(rng() % 8); i >= 0; --i) {
        const int n = static_cast<int>(rng() % kIds);
        ids.push_back(id_of(n));
        vectors.push_back(vector_of(n));
        metadata.push_back(metadata_of(n));
      }
      if (!index.add_with_metadata(ids, vectors, metadata)) fail("add");
    }
  };
  auto clearer = [&] {
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      index.clear();
    }
  };
  auto reader = [&](std::uint32_t seed) {
    std::mt19937 rng(seed);
    while (!stop.load()) {
      const auto form = rng() % 3;
      const bool filtered = form != 0;
      const auto filters = filtered ? std::optional<FilterMap>(even_filter(form == 2)) : std::nullopt;
      const auto hits = index.search_with_filters(query, 1 + rng() % 40, filters);
      if (!hits) {
        fail("search");
        continue;
      }
      std::set<std::string> seen;
      for (std::size_t i = 0; i < hits->size(); ++i) {
        const Hit& h = (*hits)[i];
        if (!seen.insert(h.id).second) fail("duplicate hit");
        if (expected_score.at(h.id) != std::bit_cast<std::uint32_t>(h.score)) fail("score of another vector");
        const int n = std::stoi(h.id.substr(h.id.find("::") + 2));
        if (h.metadata != metadata_of(n)) fail("metadata of another entry");
        if (filtered && n % 2 != 0) fail("filter");
        if (i > 0 && !ordered((*hits)[i - 1], h)) fail("order");
      }
      const int n = static_cast<int>(rng() % kIds);
      if (const auto v = index.get_vector(id_of(n))) {
        if (*v != QuantizedVector::from_f32(vector_of(n), use_f16).to_f32()) fail("lookup");
      }
      if (index.count() > static_cast<std::size_t>(kIds)) fail("count");
    }
  };

  std::vector<std::thread> readers;
  for (std::uint32_t r = 0; r < 3; ++r) readers.emplace_back(reader, 100 + r);
  std::thread clear_thread(clearer);
  std::thread w1(writer, 1), w2(writer, 2);
  w1.join();
  w2.join();
  stop.store(true);
  clear_thread.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Quiet again: every id in a full search is found by lookup, and the other way round.
  const auto all = *index.search_with_filters(query, kIds + 1);
  EXPECT_EQ(all.size(), index.count());
  std::size_t found = 0;
  for (int n = 0; n < kIds; ++n) found += index.get_vector(id_of(n)).has_value();
  EXPECT_EQ(found, index.count());
  for (const Hit& h : all) EXPECT_TRUE(index.get_vector(h.id));
  // And the index still takes writes in order.
  index.clear();
  ASSERT_TRUE(index.add(std::vector<std::string>{id_of(1), id_of(2)},
                        std::vector<std::vector<float>>{vector_of(1), vector_of(2)}));
  EXPECT_EQ(index.count(), 2u);
}

TEST(IndexConcurrency, WritersClearsAndReadersKeepTheIndexConsistent) {
  for (bool use_f16 : {false, true}) {
    SCOPED_TRACE(use_f16);
    run(use_f16);
  }
}

}  // namespace
}  // namespace kavo::retrieval
