/*
 * Tests of QuantizedIndex, run once for int8 storage and once for f16 storage through a
 * parameterised fixture, plus a few fixed-precision score and lookup checks and one direct test of
 * FilterColumns. Each test builds an index, changes it with add, add_with_metadata, remove or
 * clear, and reads it back through search_with_filters, get_vector and count. Along the way the
 * tests pin down several rules. Failed batches keep the entries before the bad one. Equal scores
 * are ordered by storage position, and NaN scores come last. Removal moves the last entry into the
 * freed slot. Filters compare case-folded strings taken from metadata or, for book, page and
 * topic, from the id's "::" parts.
 */
#include "retrieval/quantized.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavo::retrieval {
namespace {

using Json = nlohmann::json;
using Meta = std::optional<Json>;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reduces hits to their ids in result order, so whole rankings can be compared with a single
// EXPECT_EQ.
std::vector<std::string> hit_ids(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// Wraps search_with_filters: a failed search is recorded as a test failure with its error text,
// and an empty hit list is returned so the calling test can keep going.
std::vector<Hit> search(const QuantizedIndex& index, std::vector<float> query, std::size_t top_k,
                        const std::optional<FilterMap>& filters = std::nullopt) {
  auto result = index.search_with_filters(query, top_k, filters);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result.value_or(std::vector<Hit>{});
}

// Both precisions, since they keep their vectors in different layouts.
class IndexTest : public ::testing::TestWithParam<bool> {
 protected:
  bool use_f16() const { return GetParam(); }
};

// The name generator gives the two instances readable suffixes, "int8" for false and "f16" for
// true, instead of numeric indices.
INSTANTIATE_TEST_SUITE_P(Precisions, IndexTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "f16" : "int8"; });

TEST_P(IndexTest, AddErrorsAndWhatStaysApplied) {
  QuantizedIndex index(3, use_f16());
  const std::vector<std::string> two_ids{"a", "b"};
  const std::vector<std::vector<float>> three{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Three vectors for two ids must be rejected as a whole, before anything is stored, which the
  // zero count below checks.
  auto mismatch = index.add(two_ids, three);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "ID count (2) doesn't match vector count (3)");
  EXPECT_EQ(index.count(), 0u);

  const std::vector<std::string> ids{"a", "b", "c", "d"};
  const std::vector<std::vector<float>> vectors{{1, 0, 0}, {0, 1, 0}, {0, 1}, {0, 0, 1}};
  // The batch fails at "c", whose vector has two components, yet "a" and "b" stay stored and "d"
  // is never reached. The one-element metadata list covers only "a", so "b" is stored with no
  // metadata.
  auto bad_dim = index.add_with_metadata(ids, vectors, std::vector<Meta>{Json{{"k", "v"}}});
  ASSERT_FALSE(bad_dim);
  EXPECT_EQ(bad_dim.error(), "Vector dimension mismatch: expected 3, got 2");
  EXPECT_EQ(index.count(), 2u);
  EXPECT_TRUE(index.get_vector("b"));
  EXPECT_FALSE(index.get_vector("c"));
  EXPECT_FALSE(index.get_vector("d"));
  // [1, 0, 0] matches "a" best, and its metadata survived the failed batch.
  EXPECT_EQ(search(index, {1, 0, 0}, 10)[0].metadata, Meta(Json{{"k", "v"}}));

  // A query of the wrong length is an error, not an empty result.
  auto bad_query = index.search_with_filters(std::vector<float>{1, 0}, 5);
  ASSERT_FALSE(bad_query);
  EXPECT_EQ(bad_query.error(), "Query dimension mismatch: expected 3, got 2");
}

TEST_P(IndexTest, EmptyIndexAnswersEmptyButStillChecksTheQuery) {
  QuantizedIndex index(4, use_f16());
  EXPECT_TRUE(search(index, {1, 2, 3, 4}, 10).empty());
  // An empty index still answers a filtered search with an empty list instead of an error.
  EXPECT_TRUE(search(index, {1, 2, 3, 4}, 10, FilterMap{{"book", "x"}}).empty());
  // The dimension check runs even with no entries to score, so an empty query fails here.
  auto bad = index.search_with_filters(std::vector<float>{}, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Query dimension mismatch: expected 4, got 0");
  EXPECT_FALSE(index.get_vector("x"));
  EXPECT_FALSE(index.remove("x"));
}

TEST_P(IndexTest, TopKCutsAndSortsBestFirst) {
  QuantizedIndex index(2, use_f16());
  ASSERT_TRUE(index.add(std::vector<std::string>{"low", "high", "mid"},
                        std::vector<std::vector<float>>{{0.1f, 1.0f}, {1.0f, 0.0f}, {0.5f, 0.5f}}));
  // top_k of 0 gives no hits even though three entries match.
  EXPECT_TRUE(search(index, {1, 0}, 0).empty());
  EXPECT_EQ(hit_ids(search(index, {1, 0}, 2)), (std::vector<std::string>{"high", "mid"}));
  EXPECT_EQ(hit_ids(search(index, {1, 0}, 100)), (std::vector<std::string>{"high", "mid", "low"}));
  // The largest size_t is accepted as top_k and simply returns every entry, with no overflow in
  // the cut.
  EXPECT_EQ(hit_ids(search(index, {1, 0}, std::numeric_limits<std::size_t>::max())),
            (std::vector<std::string>{"high", "mid", "low"}));
}

TEST_P(IndexTest, EqualScoresComeBackInFirstInsertionOrder) {
  QuantizedIndex index(2, use_f16());
  ASSERT_TRUE(
      index.add(std::vector<std::string>{"c", "a", "b"}, std::vector<std::vector<float>>{{1, 1}, {1, 1}, {1, 1}}));
  // Re-adding keeps the first position, even when the same id comes twice in one call.
  ASSERT_TRUE(index.add(std::vector<std::string>{"a", "d", "c", "c"},
                        std::vector<std::vector<float>>{{1, 1}, {1, 1}, {0, 0}, {1, 1}}));
  // Four distinct ids: "a" and "c" were replaced in place and only "d" was appended.
  EXPECT_EQ(index.count(), 4u);
  // All scores are equal, so the order is storage position. "c", "a" and "b" keep their first
  // slots, and "d" comes after them. The second "c" in the batch overwrote the {0, 0} given just
  // before it, which is why "c" ties with the rest.
  EXPECT_EQ(hit_ids(search(index, {1, 1}, 10)), (std::vector<std::string>{"c", "a", "b", "d"}));
}

TEST_P(IndexTest, ReAddingWithoutMetadataDropsIt) {
  // Runs the same check twice, replacing through plain add and through add_with_metadata with an
  // empty metadata list; both must drop the old metadata.
  for (bool through_add : {false, true}) {
    QuantizedIndex index(2, use_f16());
    const std::vector<std::string> ids{"doc"};
    ASSERT_TRUE(
        index.add_with_metadata(ids, std::vector<std::vector<float>>{{1, 0}}, std::vector<Meta>{Json{{"book", "b"}}}));
    if (through_add) {
      ASSERT_TRUE(index.add(ids, std::vector<std::vector<float>>{{0, 1}}));
    } else {
      ASSERT_TRUE(index.add_with_metadata(ids, std::vector<std::vector<float>>{{0, 1}}, std::vector<Meta>{}));
    }
    EXPECT_EQ(index.count(), 1u);
    const auto hits = search(index, {0, 1}, 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_FALSE(hits[0].metadata);
    // The score reflects the new vector [0, 1], not the replaced [1, 0], which would score near 0
    // against this query.
    EXPECT_GT(hits[0].score, 0.9f);
    EXPECT_EQ(*index.get_vector("doc"), (std::vector<float>{0, 1}));
    // The replaced metadata no longer answers filters.
    EXPECT_TRUE(search(index, {0, 1}, 10, FilterMap{{"book", "b"}}).empty());
    // With no metadata left, the book filter falls back to the id's first part, which is "doc"
    // itself.
    EXPECT_EQ(search(index, {0, 1}, 10, FilterMap{{"book", "doc"}}).size(), 1u);
  }
}

TEST_P(IndexTest, RemovalMovesTheLastEntryIntoTheGap) {
  QuantizedIndex index(2, use_f16());
  ASSERT_TRUE(index.add_with_metadata(std::vector<std::string>{"first", "second", "third"},
                                      std::vector<std::vector<float>>{{1, 1}, {1, 1}, {1, 1}},
                                      std::vector<Meta>{std::nullopt, Json{{"n", "2"}}, Json{{"n", "3"}}}));
  // The second remove of the same id reports false because the id is no longer mapped.
  EXPECT_TRUE(index.remove("first"));
  EXPECT_FALSE(index.remove("first"));
  EXPECT_EQ(index.count(), 2u);
  const auto hits = search(index, {1, 1}, 10);
  // "first" sat at position 0; "third", the last entry, moved into that slot, so with equal scores
  // it now ranks ahead of "second".
  EXPECT_EQ(hit_ids(hits), (std::vector<std::string>{"third", "second"}));
  // Metadata travels with the moved entry.
  EXPECT_EQ(hits[0].metadata, Meta(Json{{"n", "3"}}));
  // The filter columns were updated for the move, so the filter on n still finds "third" at its
  // new position.
  EXPECT_EQ(hit_ids(search(index, {1, 1}, 10, FilterMap{{"n", "3"}})), (std::vector<std::string>{"third"}));
  EXPECT_TRUE(index.get_vector("third"));
  // The moved id is still found by the map: replacing it must not append.
  ASSERT_TRUE(index.add(std::vector<std::string>{"third"}, std::vector<std::vector<float>>{{1, 0}}));
  // Replacing "third" at its new position must not append, so the count stays 2.
  EXPECT_EQ(index.count(), 2u);
  EXPECT_TRUE(index.remove("second"));
  EXPECT_TRUE(index.remove("third"));
  EXPECT_EQ(index.count(), 0u);
  EXPECT_TRUE(search(index, {1, 1}, 10).empty());
}

TEST_P(IndexTest, RemovalAcrossBlockBoundaries) {
  // Enough entries to fill more than one block of lanes; removing from the front repeatedly
  // moves entries across blocks and shrinks the last one.
  QuantizedIndex index(3, use_f16());
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
  // Entry i has first component i, so against [1, 0, 0] a higher i scores higher.
  for (int i = 0; i < 40; ++i) {
    ids.push_back("id" + std::to_string(i));
    vectors.push_back({static_cast<float>(i), 1.0f, -1.0f});
  }
  ASSERT_TRUE(index.add(ids, vectors));
  // Removing id0 to id24 from the front refills slot 0 from the tail each time, moving entries
  // between blocks and shrinking the last block.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(index.remove("id" + std::to_string(i)));
  EXPECT_EQ(index.count(), 15u);
  const auto hits = search(index, {1, 0, 0}, 100);
  ASSERT_EQ(hits.size(), 15u);
  // Best and worst of the 15 survivors, id39 and id25, show that the scores followed the moved
  // vectors.
  EXPECT_EQ(hits[0].id, "id39");
  EXPECT_EQ(hits[14].id, "id25");
  for (int i = 25; i < 40; ++i) {
    const auto v = index.get_vector("id" + std::to_string(i));
    ASSERT_TRUE(v);
    // Each survivor's second component, stored as 1, is still positive after all the moves.
    EXPECT_EQ((*v)[1] > 0, true);
  }
}

TEST_P(IndexTest, ClearEmptiesAndTheIndexStaysUsable) {
  QuantizedIndex index(2, use_f16());
  ASSERT_TRUE(index.add(std::vector<std::string>{"a", "b"}, std::vector<std::vector<float>>{{1, 0}, {0, 1}}));
  index.clear();
  EXPECT_EQ(index.count(), 0u);
  // Both the plain and the filtered search must see the cleared state.
  EXPECT_TRUE(search(index, {1, 0}, 10).empty());
  EXPECT_TRUE(search(index, {1, 0}, 10, FilterMap{{"book", "a"}}).empty());
  EXPECT_FALSE(index.get_vector("a"));
  ASSERT_TRUE(index.add(std::vector<std::string>{"b", "c"}, std::vector<std::vector<float>>{{1, 0}, {1, 0}}));
  // Entries added after clear start again from position 0, in insertion order.
  EXPECT_EQ(hit_ids(search(index, {1, 0}, 10)), (std::vector<std::string>{"b", "c"}));
  // The filter value "C" is case-folded and matches the id "c" through its first part.
  EXPECT_EQ(hit_ids(search(index, {1, 0}, 10, FilterMap{{"book", "C"}})), (std::vector<std::string>{"c"}));
}

TEST_P(IndexTest, NaNScoresComeLastInPositionOrder) {
  QuantizedIndex index(2, use_f16());
  // Against the query [0, 1]: an infinite component makes the score NaN at both precisions
  // (int8: infinite scale times a zero sum; f16: 0 × ∞). A stored NaN is NaN at f16 but
  // stored as 0 at int8. [0, -∞] scores -∞ at f16 and NaN at int8.
  ASSERT_TRUE(index.add(
      std::vector<std::string>{"inf1", "good", "nan", "inf2", "negative", "minus_inf", "zero"},
      std::vector<std::vector<float>>{{kInf, 0}, {0.5f, 0.5f}, {kNaN, 1}, {-kInf, 1}, {0, -1}, {0, -kInf}, {1, 0}}));
  // The first four positions hold finite scores at each precision. At int8 the stored NaN became
  // 0, so "nan" is [0, 1] and ranks first. At f16 "minus_inf" scores -∞ and is finite-ordered. The
  // NaN-scored entries follow in storage position: positions 0, 2 and 3 at f16, and 0, 3 and 5 at
  // int8.
  const std::vector<std::string> expected =
      use_f16() ? std::vector<std::string>{"good", "zero", "negative", "minus_inf", "inf1", "nan", "inf2"}
                : std::vector<std::string>{"nan", "good", "zero", "negative", "inf1", "inf2", "minus_inf"};
  const auto hits = search(index, {0, 1}, 10);
  EXPECT_EQ(hit_ids(hits), expected);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // Exactly the hits from index 4 onward carry NaN scores.
    EXPECT_EQ(std::isnan(hits[i].score), i >= 4) << hits[i].id;
  }
  // A cut inside the NaN run keeps the earliest positions.
  EXPECT_EQ(hit_ids(search(index, {0, 1}, 5)), std::vector<std::string>(expected.begin(), expected.begin() + 5));
  EXPECT_EQ(hit_ids(search(index, {0, 1}, 6)), std::vector<std::string>(expected.begin(), expected.begin() + 6));
}

TEST_P(IndexTest, QueryWithAnInfiniteComponent) {
  QuantizedIndex index(2, use_f16());
  ASSERT_TRUE(index.add(std::vector<std::string>{"a", "b"}, std::vector<std::vector<float>>{{1, 0}, {0, 1}}));
  const auto hits = search(index, {kInf, 1}, 10);
  ASSERT_EQ(hit_ids(hits), (std::vector<std::string>{"a", "b"}));
  if (use_f16()) {
    // At f16 the score is the plain float dot product, so "a" scores ∞ × 1 + 1 × 0.
    EXPECT_EQ(hits[0].score, kInf);          // ∞ × 1 + 1 × 0
    EXPECT_TRUE(std::isnan(hits[1].score));  // ∞ × 0
  } else {
    // The query's scale is infinite and its codes all 0.
    EXPECT_TRUE(std::isnan(hits[0].score));
    EXPECT_TRUE(std::isnan(hits[1].score));
  }
}

TEST(IndexScores, Int8SelfMatchOfAUnitVectorIsExactlyOne) {
  // Two vector lengths, so the exact result does not depend on one particular dimension.
  for (std::size_t dimension : {384u, 768u}) {
    QuantizedIndex index(dimension, false);
    std::vector<float> unit(dimension, 0.0f);
    unit[0] = 1.0f;
    ASSERT_TRUE(index.add(std::vector<std::string>{"u"}, std::vector<std::vector<float>>{unit}));
    // The entry's largest component is 1, so scale 1 and code 127 for both sides; 1 × 1 / 16129 ×
    // 127 × 127 is exactly 1, since 16129 is 127².
    const auto hits = search(index, unit, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].score, 1.0f) << dimension;
  }
}

TEST(IndexScores, Int8ScoreIsScalesOver16129TimesTheDot) {
  QuantizedIndex index(3, false);
  ASSERT_TRUE(index.add(std::vector<std::string>{"v"}, std::vector<std::vector<float>>{{0.1f, 0.2f, -0.3f}}));
  // Query [1, -0.5, 0.25] quantizes to scale 1 and [127, -64, 32]; the entry to 0.3 and
  // [42, 85, -127]: d = 5334 - 5440 - 4064.
  const float expected = (1.0f * 0.3f) / 16129.0f * static_cast<float>(127 * 42 - 64 * 85 - 32 * 127);
  const auto hits = search(index, {1.0f, -0.5f, 0.25f}, 1);
  ASSERT_EQ(hits.size(), 1u);
  // The bit patterns are compared, so any other order of the float operations that rounds
  // differently would fail.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(hits[0].score), std::bit_cast<std::uint32_t>(expected));
}

TEST(IndexScores, F16ScoreIsAnOrderedSumFromNegativeZero) {
  QuantizedIndex index(4, true);
  ASSERT_TRUE(index.add(std::vector<std::string>{"cancel", "unit"},
                        std::vector<std::vector<float>>{{65504, 1, -65504, 1}, {1, 1, 1, 1}}));
  // Products B, 1, -B, 1 with B = 65504²: in order, B + 1 rounds back to B, B - B is 0 and
  // the last 1 gives 1. Pairwise sums would give 0, sums by alternate components 2.
  auto hits = search(index, {65504, 1, 65504, 1}, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "unit");
  EXPECT_EQ(hits[1].id, "cancel");
  EXPECT_EQ(hits[1].score, 1.0f);
  // Products of -0 sum to -0 only when the sum starts from -0.
  hits = search(index, {-0.0f, -0.0f, -0.0f, -0.0f}, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "cancel") << "-0 and +0 are equal scores, so position order holds";
  // 0x80000000 is the bit pattern of negative zero.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(hits[1].score), 0x80000000u);
}

TEST(IndexLookup, VectorsComeBackDequantized) {
  QuantizedIndex int8(3, false);
  ASSERT_TRUE(int8.add(std::vector<std::string>{"v"}, std::vector<std::vector<float>>{{1.0f, -0.5f, 0.25f}}));
  // The int8 scale here is 1, the largest magnitude, and each component comes back as code × scale
  // / 127. Codes are 127, -64 (from -63.5, rounded away from zero) and 32 (from 31.75).
  const float f = 1.0f / 127.0f;
  EXPECT_EQ(*int8.get_vector("v"), (std::vector<float>{127 * f, -64 * f, 32 * f}));
  QuantizedIndex f16(3, true);
  ASSERT_TRUE(f16.add(std::vector<std::string>{"v"}, std::vector<std::vector<float>>{{1.0f, -2.5f, 70000.0f}}));
  // 70000 is beyond the largest binary16 value, 65504, so it is stored as infinity.
  EXPECT_EQ(*f16.get_vector("v"), (std::vector<float>{1.0f, -2.5f, kInf}));
  EXPECT_FALSE(f16.get_vector("w"));
}

// One filter case: a label for SCOPED_TRACE, the filter pairs and the expected ids in storage
// order.
struct FilterCase {
  const char* what;
  FilterMap filters;
  std::vector<std::string> expected;
};

TEST_P(IndexTest, FiltersMatchMetadataStringsElseIdParts) {
  QuantizedIndex index(2, use_f16());
  // With "::" as the separator, an id's first part stands for book, its second for page, and
  // everything after the third separator for topic.
  const std::vector<std::string> ids{"alice::3::x",      "alicia::3", "single", "a::b::c",
                                     "a::b::c::x::y::z", "num",       "zzz::1", "lang1",
                                     "straße::1",        "::p2",      "q:::r",  "obj"};
  const std::vector<Meta> metadata{std::nullopt,
                                   std::nullopt,
                                   std::nullopt,
                                   std::nullopt,
                                   std::nullopt,
                                   Json{{"book", 5}},
                                   Json{{"book", "Other"}},
                                   Json{{"lang", "en"}},
                                   std::nullopt,
                                   std::nullopt,
                                   std::nullopt,
                                   Json{{"lang", Json{{"en", "en"}}}, {"book", nullptr}}};
  // All vectors are equal, so every hit list comes back in storage order.
  ASSERT_TRUE(index.add_with_metadata(ids, std::vector<std::vector<float>>(ids.size(), {1, 1}), metadata));
  const FilterCase cases[] = {
      {"book is the first id part, case-folded", {{"book", "Alice"}}, {"alice::3::x"}},
      {"page is the second part", {{"page", "3"}}, {"alice::3::x", "alicia::3"}},
      {"no second part, no page", {{"page", "single"}}, {}},
      {"topic needs four parts; the fifth keeps its separators", {{"topic", "X"}}, {"a::b::c::x::y::z"}},
      {"every pair must match", {{"book", "a"}, {"page", "B"}}, {"a::b::c", "a::b::c::x::y::z"}},
      {"a number under the key falls back to the id", {{"book", "NUM"}}, {"num"}},
      {"null under the key falls back too", {{"book", "obj"}}, {"obj"}},
      {"a metadata string overrides the id", {{"book", "other"}}, {"zzz::1"}},
      {"and the id part no longer counts", {{"book", "zzz"}}, {}},
      {"other keys come from metadata only", {{"lang", "EN"}}, {"lang1"}},
      {"a nested object is no candidate", {{"lang", R"({"en":"en"})"}}, {}},
      {"unknown keys match nothing", {{"colour", "red"}}, {}},
      {"keys are case-sensitive", {{"Book", "alice"}}, {}},
      {"only ASCII letters fold", {{"book", "STRAßE"}}, {"straße::1"}},
      {"other bytes must be identical", {{"book", "STRASSE"}}, {}},
      {"empty parts count", {{"book", ""}, {"page", "P2"}}, {"::p2"}},
      {"separators match left to right without overlap", {{"page", ":R"}}, {"q:::r"}},
      {"the value must have the same length", {{"book", "alice "}}, {}},
      {"an empty map filters nothing", {}, ids},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hit_ids(search(index, {1, 1}, 100, c.filters)), c.expected);
  }
  // A filter given as nullopt behaves like the empty map and returns all entries.
  EXPECT_EQ(search(index, {1, 1}, 100, std::nullopt).size(), ids.size());
}

TEST_P(IndexTest, FilterColumnsFollowEveryChange) {
  QuantizedIndex index(2, use_f16());
  const FilterMap lang_en{{"lang", "en"}};
  ASSERT_TRUE(index.add_with_metadata(std::vector<std::string>{"a", "b", "c"},
                                      std::vector<std::vector<float>>(3, {1, 1}),
                                      std::vector<Meta>{Json{{"lang", "en"}}, Json{{"lang", "de"}}, std::nullopt}));
  EXPECT_EQ(hit_ids(search(index, {1, 1}, 10, lang_en)), (std::vector<std::string>{"a"}));
  // Appended and replaced after the column exists.
  ASSERT_TRUE(index.add_with_metadata(std::vector<std::string>{"d", "b"}, std::vector<std::vector<float>>(2, {1, 1}),
                                      std::vector<Meta>{Json{{"lang", "EN"}}, Json{{"lang", "en"}}}));
  EXPECT_EQ(hit_ids(search(index, {1, 1}, 10, lang_en)), (std::vector<std::string>{"a", "b", "d"}));
  // Moved by a removal.
  ASSERT_TRUE(index.remove("a"));
  // Removing "a" moved "d" from the last slot into position 0, so it now ranks ahead of "b".
  EXPECT_EQ(hit_ids(search(index, {1, 1}, 10, lang_en)), (std::vector<std::string>{"d", "b"}));
  // The last holder of a value goes: the value matches nothing, and can come back.
  ASSERT_TRUE(index.add(std::vector<std::string>{"d", "b"}, std::vector<std::vector<float>>(2, {1, 1})));
  EXPECT_TRUE(search(index, {1, 1}, 10, lang_en).empty());
  ASSERT_TRUE(index.add_with_metadata(std::vector<std::string>{"c"}, std::vector<std::vector<float>>(1, {1, 1}),
                                      std::vector<Meta>{Json{{"lang", "En"}}}));
  EXPECT_EQ(hit_ids(search(index, {1, 1}, 10, lang_en)), (std::vector<std::string>{"c"}));
}

TEST_P(IndexTest, ManyFilterKeysStayCorrectPastTheColumnCache) {
  QuantizedIndex index(2, use_f16());
  std::vector<std::string> ids;
  std::vector<Meta> metadata;
  // Forty distinct keys plus a shared "all" key, so the searches below name more keys than a cache
  // of columns can hold.
  for (int i = 0; i < 40; ++i) {
    ids.push_back("d" + std::to_string(i));
    metadata.push_back(Json{{"k" + std::to_string(i), "v"}, {"all", "x"}});
  }
  ASSERT_TRUE(index.add_with_metadata(ids, std::vector<std::vector<float>>(ids.size(), {1, 1}), metadata));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      // Values differ only in case from the stored ones, so folding is checked on both cached and
      // uncached keys.
      const FilterMap f{{"k" + std::to_string(i), "V"}, {"all", "X"}};
      EXPECT_EQ(hit_ids(search(index, {1, 1}, 10, f)), (std::vector<std::string>{"d" + std::to_string(i)}));
    }
    // Removing and re-adding "d0" moves it to the end and puts "d39" into slot 0, so the second
    // round checks the columns after moves.
    ASSERT_TRUE(index.remove("d0"));
    ids.erase(ids.begin());
    ASSERT_TRUE(index.add_with_metadata(std::vector<std::string>{"d0"}, std::vector<std::vector<float>>(1, {1, 1}),
                                        std::vector<Meta>{Json{{"k0", "v"}, {"all", "x"}}}));
  }
}

// More pairs than the column cache holds: the pairs beyond it are tried on each entry, and
// the answer is the same as with a column for every key.
TEST_P(IndexTest, FiltersWithMoreKeysThanTheColumnCacheMatchEveryPair) {
  QuantizedIndex index(2, use_f16());
  std::vector<std::string> ids;
  std::vector<Meta> metadata;
  for (int i = 0; i < 40; ++i) {
    // Entry i has book "b" + i % 2, page "p" + i, and metadata keys k0 to ki.
    ids.push_back("b" + std::to_string(i % 2) + "::p" + std::to_string(i));
    Json meta = Json::object();
    for (int j = 0; j <= i; ++j) meta["k" + std::to_string(j)] = "v";
    metadata.push_back(std::move(meta));
  }
  ASSERT_TRUE(index.add_with_metadata(ids, std::vector<std::vector<float>>(ids.size(), {1, 1}), metadata));
  auto keys_up_to = [](int last, std::string value) {
    FilterMap f;
    for (int j = 0; j <= last; ++j) f["k" + std::to_string(j)] = value;
    return f;
  };
  struct Case {
    const char* what;
    FilterMap filters;
    std::vector<std::string> expected;
  };
  FilterMap with_book = keys_up_to(35, "V");
  with_book["book"] = "B1";
  FilterMap with_unknown = keys_up_to(30, "v");
  with_unknown["zz"] = "v";
  FilterMap last_differs = keys_up_to(30, "v");
  last_differs["k9"] = "w";
  const Case cases[] = {
      {"every pair passes for the later entries", keys_up_to(36, "v"), {"b0::p36", "b1::p37", "b0::p38", "b1::p39"}},
      {"a pair from the id beyond the cache", with_book, {"b1::p35", "b1::p37", "b1::p39"}},
      {"a key no entry has", with_unknown, {}},
      {"one value that no entry has", last_differs, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hit_ids(search(index, {1, 1}, 100, c.filters)), c.expected);
  }
}

// A filter of many keys builds at most the cache's columns, so its memory does not grow with
// the number of keys times the number of entries; the pairs beyond still decide.
TEST(FilterColumns, AFilterOfManyKeysKeepsAtMostTheCapacityOfColumns) {
  std::vector<std::string> ids;
  std::vector<Meta> metadata;
  for (int i = 0; i < 8; ++i) {
    ids.push_back("book" + std::to_string(i));
    metadata.push_back(Json{{"a", "x"}, {"b", std::to_string(i % 2)}, {"c0", ""}, {"c1", ""}, {"c2", ""}});
  }
  // Capacity 2 is far below the number of keys used below.
  FilterColumns columns(2);
  for (int i = 0; i < 8; ++i) columns.append(ids[i], metadata[i]);

  FilterMap many;
  for (int j = 0; j < 1000; ++j) many["k" + std::to_string(j)] = "v";
  // No entry has any of the keys k0 to k999, so nothing passes, and at most two columns are kept.
  EXPECT_TRUE(columns.resolve(many, ids, metadata).none_pass());
  EXPECT_LE(columns.cached_columns(), 2u);

  // Six pairs against a capacity of two. Only book3 has "b" equal to "1" and the id-derived book
  // "book3", and every entry has "a" set to "x" and empty c0 to c2.
  const FilterMap passing{{"a", "X"}, {"b", "1"}, {"book", "BOOK3"}, {"c0", ""}, {"c1", ""}, {"c2", ""}};
  const auto resolved = columns.resolve(passing, ids, metadata);
  EXPECT_LE(columns.cached_columns(), 2u);
  EXPECT_FALSE(resolved.none_pass());
  std::vector<std::size_t> passed;
  for (std::size_t pos = 0; pos < ids.size(); ++pos) {
    if (resolved.passes(pos)) passed.push_back(pos);
  }
  EXPECT_EQ(passed, std::vector<std::size_t>{3});
  // pass_mask over positions 0 to 8 has one bit per position, so only bit 3 is set.
  EXPECT_EQ(resolved.pass_mask(0, 8), 1u << 3);
}

}  // namespace
}  // namespace kavo::retrieval
