// Every kernel set, filtered and unfiltered, at every level and at odd dimensions, against
// a plain model of the index written straight from the rules: a list of entries scored one
// by one, every hit collected, stable-sorted and cut.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "retrieval/half.h"
#include "retrieval/quantized.h"

namespace kavo::retrieval {
namespace {

using Json = nlohmann::json;
using Meta = std::optional<Json>;

// ---- The model ----------------------------------------------------------------------

float model_score(const QuantizedVector& q, const QuantizedVector& s) {
  // Int8 pair: an exact integer dot product over the shorter length, then one float multiply by
  // both scales divided by 16129; the index must give the same bits.
  if (q.int8() && s.int8()) {
    std::int32_t d = 0;
    for (std::size_t i = 0; i < std::min(q.size(), s.size()); ++i) d += q.int8()->data[i] * s.int8()->data[i];
    return (q.int8()->scale * s.int8()->scale) / 16129.0f * static_cast<float>(d);
  }
  // Half pair: products are added one at a time in index order, starting from -0.0. An empty sum
  // or a sum of negative zeros therefore stays -0.0, where +0.0 would give +0.0; the bitwise
  // comparison holds every kernel set to this result.
  float sum = -0.0f;
  for (std::size_t i = 0; i < std::min(q.size(), s.size()); ++i) {
    sum = sum + half_to_float_soft(q.f16()->data[i]) * half_to_float_soft(s.f16()->data[i]);
  }
  return sum;
}

// Splits at up to four "::" and keeps the rest whole: "a::b::c::d::e::f" gives a, b, c, d and
// "e::f". An id without "::" gives one part.
std::vector<std::string> split_id(const std::string& id) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 4) {
    const std::size_t at = id.find("::", start);
    if (at == std::string::npos) break;
    parts.push_back(id.substr(start, at - start));
    start = at + 2;
  }
  parts.push_back(id.substr(start));
  return parts;
}

// Lowers ASCII letters only; other bytes stay unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// A string under the key in object metadata is the candidate. Otherwise book, page and topic come
// from id parts 0, 1 and 3, and any other key has no candidate, so the entry fails. For example,
// id "BOB::2::c::T1" passes {topic: t1}, and with metadata {book: 5} the number is not a string,
// so book falls back to the id.
bool model_passes(const std::string& id, const Meta& meta, const FilterMap& filters) {
  for (const auto& [key, value] : filters) {
    std::optional<std::string> candidate;
    if (meta && meta->is_object() && meta->contains(key) && (*meta)[key].is_string()) {
      candidate = (*meta)[key].get<std::string>();
    } else {
      const auto parts = split_id(id);
      if (key == "book") candidate = parts[0];
      if (key == "page" && parts.size() >= 2) candidate = parts[1];
      if (key == "topic" && parts.size() >= 4) candidate = parts[3];
    }
    if (!candidate || lower(*candidate) != lower(value)) return false;
  }
  return true;
}

class Model {
 public:
  Model(std::size_t dimension, bool use_f16) : dimension_(dimension), use_f16_(use_f16) {}

  // Stops at the first vector of the wrong dimension, keeping the batch entries added before it.
  // An id already present keeps its position and gets the new vector and metadata. Ids past the
  // end of the metadata list get none.
  void add(const std::vector<std::string>& ids, const std::vector<std::vector<float>>& vectors,
           const std::vector<Meta>& metadata) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (vectors[i].size() != dimension_) return;
      auto vec = QuantizedVector::from_f32(vectors[i], use_f16_);
      const Meta meta = i < metadata.size() ? metadata[i] : std::nullopt;
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == ids[i]; });
      if (it != entries_.end()) {
        it->vector = std::move(vec);
        it->meta = meta;
      } else {
        entries_.push_back({ids[i], std::move(vec), meta});
      }
    }
  }

  // Swap removal as in the index, so both keep the same entry order, which the stable sort's tie
  // order depends on.
  bool remove(const std::string& id) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return false;
    *it = std::move(entries_.back());
    entries_.pop_back();
    return true;
  }

  void clear() { entries_.clear(); }

  // An empty filter map filters nothing, just like no map. A stable sort puts NaN scores last and
  // the rest in descending order, keeping ties (+0.0 and -0.0 among them) in entry order; a top_k
  // of 0 gives no hits.
  std::vector<Hit> search(const std::vector<float>& query, std::size_t top_k, const std::optional<FilterMap>& f) const {
    const auto q = QuantizedVector::from_f32(query, use_f16_);
    std::vector<Hit> hits;
    for (const Entry& e : entries_) {
      if (f && !f->empty() && !model_passes(e.id, e.meta, *f)) continue;
      hits.push_back({e.id, model_score(q, e.vector), e.meta});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
      // When exactly one score is NaN, a goes first only if b is the NaN.
      if (std::isnan(a.score) != std::isnan(b.score)) return std::isnan(b.score);
      return a.score > b.score;
    });
    if (hits.size() > top_k) hits.resize(top_k);
    return hits;
  }

  std::size_t size() const { return entries_.size(); }
  const std::string& id_at(std::size_t i) const { return entries_[i].id; }

 private:
  struct Entry {
    std::string id;
    QuantizedVector vector;
    Meta meta;
  };
  std::size_t dimension_;
  bool use_f16_;
  std::vector<Entry> entries_;
};

// ---- Random data ----------------------------------------------------------------------

class Generator {
 public:
  Generator(std::uint32_t seed, std::size_t dimension) : rng_(seed), dimension_(dimension) {
    // A small pool of vectors makes equal scores common.
    for (int i = 0; i < 6; ++i) pool_.push_back(fresh_vector());
  }

  // Out of 100 draws: 2 NaN, 1 each of positive and negative infinity, 2 of +0.0, 1 of -0.0, 1
  // tiny, 1 huge, and 91 plain normal draws.
  float component() {
    const int kind = pick(100);
    if (kind < 2) return std::numeric_limits<float>::quiet_NaN();
    if (kind < 3) return std::numeric_limits<float>::infinity();
    if (kind < 4) return -std::numeric_limits<float>::infinity();
    if (kind < 6) return 0.0f;
    if (kind < 7) return -0.0f;
    // Scaled by 2^-20, which is below the smallest normal half, 2^-14, for any draw under 64 in
    // size.
    if (kind < 8) return std::ldexp(normal_(rng_), -20);  // half subnormals
    // Usually past 65504, the largest half, so narrowing overflows to infinity.
    if (kind < 9) return normal_(rng_) * 70000.0f;        // beyond the half range
    return normal_(rng_);
  }

  std::vector<float> fresh_vector() {
    std::vector<float> v(dimension_);
    // Most vectors are finite, so most scores are; some carry the special values.
    const bool special = pick(4) == 0;
    for (float& c : v) c = special ? component() : normal_(rng_);
    return v;
  }

  // One vector in three comes from the pool, repeating a stored vector exactly.
  std::vector<float> vector() { return pick(3) == 0 ? pool_[pick(pool_.size())] : fresh_vector(); }

  // Book names differ only in case. The four forms give ids of one, two, four and six
  // "::"-separated pieces, so page or topic may have no id part to fall back to.
  std::string id() {
    static const char* const kBooks[] = {"Alice", "alice", "BOB", "carol"};
    switch (pick(4)) {
      case 0: return kBooks[pick(4)];
      case 1: return std::string(kBooks[pick(4)]) + "::" + std::to_string(pick(3));
      case 2: return std::string(kBooks[pick(4)]) + "::" + std::to_string(pick(3)) + "::c::T" + std::to_string(pick(2));
      default:
        return std::string(kBooks[pick(4)]) + "::" + std::to_string(pick(3)) + "::c::t" + std::to_string(pick(2)) +
               "::e::" + std::to_string(pick(50));
    }
  }

  // Case 3 holds book as a number, so a book filter falls back to the id while page reads "9".
  // Case 4 is an array, so every key falls back to the id.
  Meta metadata() {
    switch (pick(6)) {
      case 0: return std::nullopt;
      case 1: return Json{{"lang", pick(2) ? "en" : "EN"}};
      case 2: return Json{{"lang", "de"}, {"book", "Zed"}};
      case 3: return Json{{"book", 5}, {"page", "9"}};
      case 4: return Json::array({1, 2});
      default: return Json{{"topic", pick(2) ? "t1" : "T0"}};
    }
  }

  // Both nullopt and an empty map mean no filter. "nothing" is neither a metadata key nor an id
  // field, so that filter passes no entry.
  std::optional<FilterMap> filters() {
    switch (pick(10)) {
      case 0: return std::nullopt;
      case 1: return FilterMap{};
      case 2: return FilterMap{{"book", pick(2) ? "alice" : "bob"}};
      case 3: return FilterMap{{"page", std::to_string(pick(3))}};
      case 4: return FilterMap{{"topic", pick(2) ? "t1" : "T0"}};
      case 5: return FilterMap{{"lang", "en"}};
      case 6: return FilterMap{{"book", "zed"}, {"lang", "DE"}};
      case 7: return FilterMap{{"book", "ALICE"}, {"page", std::to_string(pick(3))}};
      case 8: return FilterMap{{"nothing", "x"}};
      default: return FilterMap{{"page", "9"}};
    }
  }

  // Zero, small counts, exactly the entry count, past it, and the largest size_t.
  std::size_t top_k(std::size_t n) {
    const std::size_t choices[] = {0, 1, 3, 10, n, n + 7, std::numeric_limits<std::size_t>::max()};
    return choices[pick(std::size(choices))];
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
  std::normal_distribution<float> normal_{0.0f, 1.0f};
  std::size_t dimension_;
  std::vector<std::vector<float>> pool_;
};

// Every score bit for bit; a NaN score only in being NaN, since which operand's NaN an
// IEEE operation passes on (and so its sign) depends on an operand order C++ leaves open.
bool same_score(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

// Uses ASSERTs, so the first differing rank stops the comparison with its context. Metadata is
// compared too, so each hit must carry its own entry's metadata.
void expect_same_hits(const std::vector<Hit>& actual, const std::vector<Hit>& expected, const std::string& context) {
  ASSERT_EQ(actual.size(), expected.size()) << context;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_EQ(actual[i].id, expected[i].id) << context << " rank " << i;
    ASSERT_TRUE(same_score(actual[i].score, expected[i].score))
        << context << " rank " << i << ": " << actual[i].score << " vs " << expected[i].score;
    ASSERT_EQ(actual[i].metadata, expected[i].metadata) << context << " rank " << i;
  }
}

struct Shape {
  std::size_t dimension;
  bool use_f16;
};

void run_property(const Shape& shape, std::uint32_t seed) {
  Generator gen(seed, shape.dimension);
  Model model(shape.dimension, shape.use_f16);
  // One index per kernel set the processor supports; all are fed the same operations and each is
  // compared with the model.
  std::vector<std::unique_ptr<QuantizedIndex>> indexes;
  for (Isa isa : supported_isas())
    indexes.push_back(std::make_unique<QuantizedIndex>(shape.dimension, shape.use_f16, isa));

  const int rounds = shape.dimension >= 384 ? 14 : 30;
  for (int round = 0; round < rounds; ++round) {
    const std::size_t op = gen.pick(10);
    if (op < 6) {
      // The first three rounds use batches of up to 120 to fill the index; later rounds use up to
      // 40.
      const std::size_t batch = 1 + gen.pick(round < 3 ? 120 : 40);
      std::vector<std::string> ids;
      std::vector<std::vector<float>> vectors;
      std::vector<Meta> metadata;
      for (std::size_t i = 0; i < batch; ++i) {
        ids.push_back(gen.id());
        vectors.push_back(gen.vector());
        // Metadata is drawn for about four ids in five, so the list can be shorter than the batch
        // and the last ids get none.
        if (gen.pick(5) != 0) metadata.push_back(gen.metadata());
      }
      // One batch in eight gets a vector that is one component too long. The model and the indexes
      // must both stop there; the add results are not checked.
      if (gen.pick(8) == 0) vectors[gen.pick(batch)].push_back(1.0f);  // a dimension error mid-batch
      model.add(ids, vectors, metadata);
      for (auto& index : indexes) (void)index->add_with_metadata(ids, vectors, metadata);
    } else if (op < 9) {
      for (std::size_t r = gen.pick(20); r > 0 && model.size() > 0; --r) {
        // One removal in four uses a fresh id, which may be absent; the others take an id the
        // model holds. Each index must report presence exactly as the model does.
        const std::string id = gen.pick(4) == 0 ? gen.id() : model.id_at(gen.pick(model.size()));
        const bool present = model.remove(id);
        for (auto& index : indexes) ASSERT_EQ(index->remove(id), present);
      }
    } else if (gen.pick(3) == 0) {
      model.clear();
      for (auto& index : indexes) index->clear();
    }
    for (auto& index : indexes) ASSERT_EQ(index->count(), model.size());

    for (int s = 0; s < 6; ++s) {
      // One query in three comes through vector(), so it can equal a stored pool vector.
      const std::vector<float> query = gen.pick(3) == 0 ? gen.vector() : gen.fresh_vector();
      const std::size_t top_k = gen.top_k(model.size());
      const auto filters = gen.filters();
      const auto expected = model.search(query, top_k, filters);
      for (auto& index : indexes) {
        auto actual = index->search_with_filters(query, top_k, filters);
        ASSERT_TRUE(actual) << actual.error();
        const std::string context = std::string(isa_name(index->isa())) + " dim " + std::to_string(shape.dimension) +
                                    (shape.use_f16 ? " f16" : " int8") + " seed " + std::to_string(seed) + " round " +
                                    std::to_string(round) + " search " + std::to_string(s);
        expect_same_hits(*actual, expected, context);
        // A fatal failure inside expect_same_hits only returns from that helper, so the run has to
        // stop here.
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(IndexProperty, EveryKernelSetMatchesThePlainRulesAtEveryLevel) {
  // Runs levels 1 to 4 with their own dimension and precision, using seeds 101 to 104.
  for (std::uint8_t level = 1; level <= 4; ++level) {
    SCOPED_TRACE(static_cast<int>(level));
    run_property({quality_dimension(level), quality_use_f16(level)}, 100 + level);
    if (HasFatalFailure()) return;
  }
}

TEST(IndexProperty, EveryKernelSetMatchesThePlainRulesAtOddDimensions) {
  for (std::size_t dimension : {1u, 5u, 33u, 64u, 130u}) {
    for (bool use_f16 : {false, true}) {
      SCOPED_TRACE(dimension);
      run_property({dimension, use_f16}, static_cast<std::uint32_t>(dimension * 2 + use_f16));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(IndexProperty, KernelSetsAreReported) {
  const auto isas = supported_isas();
  ASSERT_FALSE(isas.empty());
  // The list must start with scalar and end with best_isa(); the names are recorded in the test
  // report.
  EXPECT_EQ(isas.front(), Isa::scalar);
  EXPECT_EQ(best_isa(), isas.back());
  std::string names;
  for (Isa isa : isas) names += std::string(isa_name(isa)) + " ";
  RecordProperty("kernel_sets", names);
}

}  // namespace
}  // namespace kavo::retrieval
