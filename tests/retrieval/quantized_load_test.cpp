// Loading stored vectors in their quantized form gives the index exactly what decoding them to
// floats and adding those would: the same quantized bits, lookups, search results and metadata,
// for vectors the index quantized itself and for arbitrary stored bytes alike.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "retrieval/quantized.h"
#include "retrieval/quantized_vector.h"
#include "storage/vector_blob.h"

namespace kavo::retrieval {
namespace {

using Json = nlohmann::json;
using Meta = std::optional<Json>;
using Blob = std::vector<std::uint8_t>;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Components of many shapes: ordinary, wide, tiny enough for the smallest scale, zero, huge,
// with NaN and infinity, and half-precision subnormals.
std::vector<float> components(std::mt19937& rng, std::size_t d, int shape) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(d);
  for (float& x : v) x = normal(rng);
  switch (shape % 8) {
    case 1:
      for (float& x : v) x *= 1e6f;
      break;
    case 2:
      for (float& x : v) x *= 1e-12f;
      break;
    case 3: std::fill(v.begin(), v.end(), 0.0f); break;
    case 4:
      for (float& x : v) x *= 1e37f;
      break;
    case 5: v[rng() % d] = kNaN; break;
    case 6: v[rng() % d] = (rng() & 1) ? kInf : -kInf; break;
    case 7:
      for (float& x : v) x *= 1e-6f;
      break;  // half subnormals
    default: break;
  }
  return v;
}

// Bytes no quantizer wrote but a store may hold: any scale bits (NaN, infinities, negative,
// subnormal, zero), codes including -128, any binary16 patterns (NaN payloads).
Blob raw_blob(std::mt19937& rng, std::size_t d, bool use_f16, int shape) {
  // An f16 blob holds two bytes per component. An int8 blob holds a four-byte scale followed by
  // one code byte per component.
  Blob b(use_f16 ? 2 * d : 4 + d);
  for (auto& byte : b) byte = static_cast<std::uint8_t>(rng());
  if (!use_f16) {
    const float scales[] = {kNaN, kInf, -kInf, -1.5f, 0.0f, -0.0f, 1e-40f, 1e-10f, 3e38f, 0.25f};
    const float s = scales[static_cast<std::size_t>(shape) % std::size(scales)];
    const auto bits = std::bit_cast<std::uint32_t>(s);
    // Overwrites the random first four bytes with the chosen scale's bits, least significant byte
    // first.
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    // Every third shape also plants one code of -128, a value a quantizer keeping codes within
    // ±127 would not produce.
    if (shape % 3 == 0) b[4 + rng() % d] = 0x80;  // -128
  }
  return b;
}

// The stored vectors of one level: quantized ones of every shape, then raw bytes.
std::vector<Blob> blobs_of(std::mt19937& rng, const QualityLevel& level, std::size_t n) {
  std::vector<Blob> blobs;
  for (std::size_t i = 0; i < n; ++i) {
    const int shape = static_cast<int>(i);
    // Every fourth blob is raw bytes; the rest come from quantizing generated components of each
    // shape in turn.
    blobs.push_back(i % 4 == 3 ? raw_blob(rng, level.dimension, level.use_f16, shape)
                               : storage::vector_to_bytes(level.use_f16, components(rng, level.dimension, shape)));
  }
  return blobs;
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(RequantizeInt8, GivesTheBitsOfQuantizingTheDequantizedComponents) {
  std::mt19937 rng(7);
  for (std::size_t d : {1u, 3u, 17u, 384u, 768u}) {
    for (int round = 0; round < 400; ++round) {
      // Alternates raw blobs, with their odd scales and -128 codes, and blobs produced by
      // quantizing.
      const Blob blob =
          round % 2 == 0 ? raw_blob(rng, d, false, round) : storage::vector_to_bytes(false, components(rng, d, round));
      const auto codes = storage::blob_int8_codes(blob);
      const float scale = storage::blob_int8_scale(blob);
      std::vector<float> floats(d);
      dequantize_int8(codes, scale, floats.data());
      std::vector<std::int8_t> want(d), got(d);
      const float want_scale = quantize_int8(floats, want.data());
      const float got_scale = requantize_int8(codes, scale, got.data());
      // The scale is compared as bits so that NaN and signed zero must match too.
      ASSERT_EQ(bits(got_scale), bits(want_scale)) << "d " << d << " round " << round << " scale " << scale;
      ASSERT_EQ(got, want) << "d " << d << " round " << round << " scale " << scale;
    }
  }
  // The codes of a scale nothing else reaches: the smallest one, with a small largest code.
  const std::int8_t codes[] = {3, -2, 0, 1};
  std::int8_t want[4], got[4];
  float floats[4];
  // kMinScale is used directly because random blobs or quantized components may never produce it
  // together with small codes.
  dequantize_int8(codes, kMinScale, floats);
  EXPECT_EQ(bits(requantize_int8(codes, kMinScale, got)), bits(quantize_int8(floats, want)));
  EXPECT_EQ(std::memcmp(got, want, 4), 0);
}

// Both ways of loading one level's blobs, with metadata on some, an id given twice and a
// second batch that replaces entries.
struct Loaded {
  // by_floats is fed decoded floats through add_with_metadata, and by_codes is fed the stored
  // codes or halves through add_quantized_with_metadata. The tests require the two to stay
  // identical.
  std::unique_ptr<QuantizedIndex> by_floats, by_codes;
  std::vector<std::string> ids;
};

void add_both(Loaded& l, const QualityLevel& level, const std::vector<Blob>& blobs, const std::vector<std::string>& ids,
              const std::vector<Meta>& metadata) {
  std::vector<std::vector<float>> floats;
  std::vector<float> scales;
  std::vector<std::int8_t> codes;
  std::vector<std::uint16_t> halves;
  for (const Blob& b : blobs) {
    // Each blob is decoded to floats for by_floats. Its codes and scale, or its halves, are
    // concatenated for by_codes.
    floats.push_back(storage::bytes_to_vector(level.use_f16, b));
    if (level.use_f16) {
      storage::append_blob_halves(b, halves);
    } else {
      const auto c = storage::blob_int8_codes(b);
      codes.insert(codes.end(), c.begin(), c.end());
      scales.push_back(storage::blob_int8_scale(b));
    }
  }
  ASSERT_TRUE(l.by_floats->add_with_metadata(ids, floats, metadata));
  // Copies are passed, so the caller's ids and metadata are unaffected whatever
  // add_quantized_with_metadata does with its arguments.
  std::vector<std::string> moved_ids = ids;
  std::vector<Meta> moved_meta = metadata;
  ASSERT_TRUE(l.by_codes->add_quantized_with_metadata(moved_ids, {scales, codes, halves}, moved_meta));
}

Loaded load_level(std::uint8_t quality, std::mt19937& rng) {
  const QualityLevel& level = quality_level(quality);
  Loaded l{std::make_unique<QuantizedIndex>(level.dimension, level.use_f16),
           std::make_unique<QuantizedIndex>(level.dimension, level.use_f16),
           {}};
  constexpr std::size_t kCount = 120;
  std::vector<std::string> ids;
  std::vector<Meta> metadata;
  for (std::size_t i = 0; i < kCount; ++i) {
    // Ids carry book, page and topic parts, so the book and topic filters below have something to
    // match.
    ids.push_back("book" + std::to_string(i % 5) + "::" + std::to_string(i) + "::x::topic" + std::to_string(i % 3));
    // Only even positions get metadata, with kind "a" at multiples of 4 and "b" otherwise.
    if (i % 2 == 0)
      metadata.push_back(Json{{"kind", i % 4 == 0 ? "a" : "b"}, {"n", i}});
    else
      metadata.emplace_back();
  }
  // The duplicate leaves 119 distinct ids from this batch.
  ids[kCount - 1] = ids[10];  // the later item replaces the earlier; the position stays
  add_both(l, level, blobs_of(rng, level, kCount), ids, metadata);
  // A second batch: replaces the first 30 (metadata past the list's end is none) and adds 10.
  std::vector<std::string> more(ids.begin(), ids.begin() + 30);
  for (int i = 0; i < 10; ++i) more.push_back("extra" + std::to_string(i));
  const std::vector<Meta> few{Json{{"kind", "c"}}, std::nullopt, Json{{"kind", "a"}}};
  // Only three metadata entries for 40 ids, so the remaining replaced entries lose theirs.
  add_both(l, level, blobs_of(rng, level, more.size()), more, few);
  l.ids = ids;
  l.ids.insert(l.ids.end(), more.begin(), more.end());
  return l;
}

void expect_same_hits(const std::vector<Hit>& a, const std::vector<Hit>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id) << what << " hit " << i;
    EXPECT_EQ(bits(a[i].score), bits(b[i].score)) << what << " hit " << i;
    EXPECT_EQ(a[i].metadata, b[i].metadata) << what << " hit " << i;
  }
}

TEST(QuantizedLoad, MatchesAddingTheDecodedFloatsAtEveryQuality) {
  std::mt19937 rng(11);
  for (std::uint8_t quality = 1; quality <= 4; ++quality) {
    SCOPED_TRACE("quality " + std::to_string(quality));
    const QualityLevel& level = quality_level(quality);
    Loaded l = load_level(quality, rng);
    ASSERT_EQ(l.by_codes->count(), l.by_floats->count());
    for (const std::string& id : l.ids) {
      const auto a = l.by_floats->get_vector(id);
      const auto b = l.by_codes->get_vector(id);
      ASSERT_TRUE(a && b) << id;
      ASSERT_EQ(a->size(), b->size());
      // A byte comparison instead of ==, so NaN components and signed zeros must match exactly.
      EXPECT_EQ(std::memcmp(a->data(), b->data(), a->size() * sizeof(float)), 0) << id;
    }
    const std::vector<std::optional<FilterMap>> filters{std::nullopt, FilterMap{{"kind", "a"}},
                                                        FilterMap{{"book", "book3"}, {"topic", "TOPIC1"}}};
    for (int q = 0; q < 6; ++q) {
      // The last query is scaled by 1e6 (shape 1); the others are ordinary normal samples.
      const std::vector<float> query = components(rng, level.dimension, q == 5 ? 1 : 0);
      for (const auto& f : filters) {
        // top_k 1000 exceeds the 129 entries, so every entry passing the filter is returned and
        // compared.
        const auto a = l.by_floats->search_with_filters(query, 1000, f);
        const auto b = l.by_codes->search_with_filters(query, 1000, f);
        ASSERT_TRUE(a && b);
        expect_same_hits(*a, *b, "query " + std::to_string(q));
      }
    }
    // Removal moves the same entries on both.
    for (std::size_t i = 0; i < l.ids.size(); i += 7) {
      EXPECT_EQ(l.by_floats->remove(l.ids[i]), l.by_codes->remove(l.ids[i]));
    }
    const std::vector<float> query = components(rng, level.dimension, 0);
    const auto a = l.by_floats->search_with_filters(query, 1000);
    const auto b = l.by_codes->search_with_filters(query, 1000);
    ASSERT_TRUE(a && b);
    // With top_k above the count, the unfiltered hit list holds every remaining entry.
    EXPECT_EQ(a->size(), l.by_codes->count());
    expect_same_hits(*a, *b, "after removals");
  }
}

TEST(QuantizedLoad, RejectsABatchThatDoesNotFitAndChangesNothing) {
  QuantizedIndex int8(4, false), half(4, true);
  std::vector<std::string> ids{"a", "b"};
  const std::vector<float> one_scale{1.0f}, two_scales{1.0f, 2.0f};
  const std::vector<std::int8_t> codes(8, 1), short_codes(7, 1);
  const std::vector<std::uint16_t> halves(8, 0x3c00), odd_halves(6, 0x3c00);
  struct Case {
    QuantizedIndex* index;
    QuantizedBatch batch;
    const char* error;
  };
  // The messages show the vector count taken from the scales at int8, with halves ignored there,
  // and from the halves at f16, where 6 halves of dimension 4 count as one vector.
  const Case cases[] = {
      {&int8, {one_scale, codes, {}}, "ID count (2) doesn't match vector count (1)"},
      {&int8, {two_scales, short_codes, {}}, "Vector dimension mismatch: expected 4, got 3"},
      {&int8, {{}, {}, halves}, "ID count (2) doesn't match vector count (0)"},
      {&half, {{}, {}, odd_halves}, "ID count (2) doesn't match vector count (1)"},
  };
  for (const Case& c : cases) {
    const auto added = c.index->add_quantized_with_metadata(ids, c.batch, {});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), c.error);
    EXPECT_EQ(c.index->count(), 0u);
    // ids is still intact after each rejected call.
    EXPECT_EQ(ids[0], "a");  // nothing moved from
  }
}

}  // namespace
}  // namespace kavo::retrieval
