// FilterColumns against the plain filter rule, entry by entry, through appends, replacements,
// removals and clears, with column caches smaller than the filters, so that columns are built,
// evicted and rebuilt and the pairs beyond a filter's columns are tried on the entries.
#include "retrieval/filter_columns.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavo::retrieval {
namespace {

using Json = nlohmann::json;
using Meta = std::optional<Json>;

// Reference rule: an entry passes only if every pair has a candidate text and that text matches
// the value. The first miss fails the entry, and an empty map passes every entry.
bool plain_passes(const FilterMap& filters, const std::string& id, const Meta& metadata) {
  for (const auto& [key, value] : filters) {
    const auto candidate = filter_candidate(key, id, metadata);
    if (!candidate || !filter_texts_match(*candidate, value)) return false;
  }
  return true;
}

// Draws from small pools of keys and values, so filters and metadata often share keys and values
// repeat.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string key() {
    static const char* const kKeys[] = {"book", "page", "topic", "lang", "k0", "k1", "k2", "k3"};
    return kKeys[pick(8)];
  }
  std::string value() {
    static const char* const kValues[] = {"a", "A", "b", "1", "", "x"};
    return kValues[pick(6)];
  }
  // Values can be empty, so ids with empty parts occur, such as "::a::c::".
  std::string id() { return value() + "::" + value() + "::c::" + value(); }
  // One entry in four has no metadata. The rest get an object of zero to four keys, where a
  // repeated key overwrites, and one value in five is the number 5 rather than a string.
  Meta metadata() {
    if (pick(4) == 0) return std::nullopt;
    Json m = Json::object();
    for (std::size_t i = pick(5); i > 0; --i) m[key()] = pick(5) == 0 ? Json(5) : Json(value());
    return m;
  }
  FilterMap filters() {
    FilterMap f;
    // One to six draws; a repeated key overwrites, so the map can hold fewer pairs.
    for (std::size_t i = 1 + pick(6); i > 0; --i) f[key()] = value();
    return f;
  }

 private:
  std::mt19937 rng_;
};

TEST(FilterColumnsProperty, AgreesWithThePlainRuleWhateverTheCacheHolds) {
  // Caches of one to three columns are smaller than most filters, so columns get evicted and
  // rebuilt; 16 holds all eight keys.
  for (std::size_t capacity : {1, 2, 3, 16}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    Generator gen(static_cast<std::uint32_t>(capacity) * 7919u);
    FilterColumns columns(capacity);
    std::vector<std::string> ids;
    std::vector<Meta> metadata;
    for (int step = 0; step < 3000; ++step) {
      // Ten-way split: 0 to 3 append, 4 and 5 replace, 6 and 7 swap-remove, and 8 clears one time
      // in fifty and otherwise searches like 9.
      const std::size_t action = gen.pick(10);
      if (action < 4 || ids.empty()) {
        ids.push_back(gen.id());
        metadata.push_back(gen.metadata());
        columns.append(ids.back(), metadata.back());
      } else if (action < 6) {
        const std::size_t pos = gen.pick(ids.size());
        ids[pos] = gen.id();
        metadata[pos] = gen.metadata();
        columns.assign(pos, ids[pos], metadata[pos]);
      } else if (action < 8) {
        const std::size_t pos = gen.pick(ids.size());
        // Mirrors the swap removal: the last entry moves into pos. When pos is the last position,
        // the entry is assigned to itself and then popped.
        columns.swap_remove(pos);
        ids[pos] = ids.back();
        metadata[pos] = metadata.back();
        ids.pop_back();
        metadata.pop_back();
      } else if (action == 8 && gen.pick(50) == 0) {
        columns.clear();
        ids.clear();
        metadata.clear();
      } else {
        const FilterMap filters = gen.filters();
        const auto resolved = columns.resolve(filters, ids, metadata);
        ASSERT_LE(columns.cached_columns(), capacity);
        bool any = false;
        for (std::size_t pos = 0; pos < ids.size(); ++pos) {
          const bool expected = plain_passes(filters, ids[pos], metadata[pos]);
          any = any || expected;
          // Per-entry answers are checked only when the result does not claim that nothing passes;
          // that claim is checked below instead.
          if (!resolved.none_pass()) {
            ASSERT_EQ(resolved.passes(pos), expected) << "step " << step << " entry " << pos;
          }
        }
        if (resolved.none_pass()) {
          ASSERT_FALSE(any) << "step " << step;
        }
        // Masks cover blocks of 16, with bit l for entry first + l. With 37 entries, the blocks
        // start at 0, 16 and 32, with counts 16, 16 and 5.
        for (std::size_t first = 0; !resolved.none_pass() && first < ids.size(); first += 16) {
          const std::size_t count = std::min<std::size_t>(16, ids.size() - first);
          std::uint16_t expected = 0;
          for (std::size_t l = 0; l < count; ++l) {
            if (plain_passes(filters, ids[first + l], metadata[first + l])) expected |= std::uint16_t(1u << l);
          }
          ASSERT_EQ(resolved.pass_mask(first, count), expected) << "step " << step << " block " << first;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kavo::retrieval
