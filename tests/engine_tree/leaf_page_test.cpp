// Leaf page format: byte layout, reader, raw builder, in-place editor and room test.
#include "tree_store/leaf_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pelm {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Pair {
  Bytes key;
  Bytes value;
};

ByteView bv(const Bytes& b) { return {b.data(), b.size()}; }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes u64(std::uint64_t v) {
  const auto a = Value<std::uint64_t>::as_bytes(v);
  return Bytes(a.begin(), a.end());
}

constexpr Width kVar = std::nullopt;

// A leaf written by the raw builder into a block pre-filled with stale bytes.
Bytes build_leaf(const std::vector<Pair>& pairs, Width kw, Width vw, std::size_t block = 4096) {
  Bytes page(block, 0xEE);
  std::size_t key_bytes = 0;
  for (const auto& p : pairs) key_bytes += p.key.size();
  {
    // The inner scope ends the builder's lifetime before the page is returned. The first death
    // test below fails only after its one append, so the check that every announced pair was
    // written runs when the builder is destroyed, not at append time.
    RawLeafBuilder builder(page, pairs.size(), key_bytes, kw, vw);
    for (const auto& p : pairs) builder.append(bv(p.key), bv(p.value));
  }
  return page;
}

// Only the prefix up to total_length() is returned. Build_leaf pre-fills the block with 0xEE, so
// byte comparisons must stop where the leaf's own content ends.
Bytes used_bytes(const Bytes& page, Width kw, Width vw) {
  const LeafAccessor acc(bv(page), kw, vw);
  return Bytes(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(acc.total_length()));
}

// Decodes every pair back into owned bytes; an entry that cannot be read is flagged by EXPECT_TRUE
// before it is dereferenced.
std::vector<Pair> read_pairs(const Bytes& page, Width kw, Width vw) {
  const LeafAccessor acc(bv(page), kw, vw);
  std::vector<Pair> out;
  for (std::size_t i = 0; i < acc.num_pairs(); ++i) {
    const auto e = acc.entry(i);
    EXPECT_TRUE(e.has_value());
    out.push_back({Bytes(e->key.begin(), e->key.end()), Bytes(e->value.begin(), e->value.end())});
  }
  return out;
}

bool operator==(const Pair& a, const Pair& b) { return a.key == b.key && a.value == b.value; }

TEST(LeafLayout, ByteExactExamples) {
  struct Case {
    const char* name;
    std::vector<Pair> pairs;
    Width kw, vw;
    Bytes expected;
  };
  // Variable keys, fixed 8-byte values: byte 0 is 0x01, the pair count 2 sits little-endian in
  // bytes 2-3, then one u32 key end per pair. The ends are absolute offsets: 4 + 2*4 = 12 is where
  // 'a' starts, so it ends at 13, and 'bc' ends at 15. The two 8-byte values follow, 31 bytes in
  // all.
  Bytes text_u64 = {0x01, 0x00, 0x02, 0x00, 0x0D, 0, 0, 0, 0x0F, 0, 0, 0, 'a', 'b', 'c'};
  for (auto b : u64(5)) text_u64.push_back(b);
  for (auto b : u64(7)) text_u64.push_back(b);
  // With both sides variable, all key ends come first, then all value ends, so data starts at 4 +
  // 4*4 = 20. 'a' ends at 21 and 'bc' at 23; 'x' ends at 24 and 'yz' at 26.
  const Bytes text_text = {0x01, 0x00, 0x02, 0x00, 21, 0, 0, 0,   23,  0,   0,   0,   24,
                           0,    0,    0,    26,   0,  0, 0, 'a', 'b', 'c', 'x', 'y', 'z'};
  // With both widths fixed there are no offset tables: the 4-byte header, then the three keys back
  // to back, then the three values.
  Bytes u64_u64 = {0x01, 0x00, 0x03, 0x00};
  for (std::uint64_t k : {1, 2, 3})
    for (auto b : u64(k)) u64_u64.push_back(b);
  for (std::uint64_t v : {10, 20, 30})
    for (auto b : u64(v)) u64_u64.push_back(b);

  const std::vector<Case> cases = {
      {"&str -> u64", {{text("a"), u64(5)}, {text("bc"), u64(7)}}, kVar, 8, text_u64},
      {"&str -> &str", {{text("a"), text("x")}, {text("bc"), text("yz")}}, kVar, kVar, text_text},
      {"u64 -> u64", {{u64(1), u64(10)}, {u64(2), u64(20)}, {u64(3), u64(30)}}, 8, 8, u64_u64},
  };
  for (const auto& c : cases) {
    const Bytes page = build_leaf(c.pairs, c.kw, c.vw);
    // Compares only the used prefix, since the rest of the 4096-byte block still holds the 0xEE
    // filler.
    EXPECT_EQ(used_bytes(page, c.kw, c.vw), c.expected) << c.name;
    const LeafAccessor acc(bv(page), c.kw, c.vw);
    EXPECT_EQ(acc.total_length(), c.expected.size()) << c.name;
    EXPECT_TRUE(acc.is_well_formed()) << c.name;
    EXPECT_EQ(read_pairs(page, c.kw, c.vw), c.pairs) << c.name;
  }
}

TEST(LeafLayout, FixedWidthPositionsAreComputed) {
  std::vector<Pair> pairs;
  for (std::uint64_t i = 0; i < 5; ++i) pairs.push_back({u64(i * 10), u64(i)});
  const Bytes page = build_leaf(pairs, 8, 8);
  const LeafAccessor acc(bv(page), 8, 8);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto r = acc.entry_ranges(i);
    ASSERT_TRUE(r.has_value());
    // Fixed-width positions need no stored offsets: key i starts at 4 + 8*i, right after the
    // 4-byte header.
    EXPECT_EQ(r->first, (ByteRange{4 + 8 * i, 12 + 8 * i}));
    // Values start after all five 8-byte keys, hence the extra 40: value 0 spans 44..52.
    EXPECT_EQ(r->second, (ByteRange{4 + 40 + 8 * i, 12 + 40 + 8 * i}));
  }
  // 4 header bytes plus 8 key bytes and 8 value bytes for each of the 5 pairs gives 84.
  EXPECT_EQ(acc.total_length(), 4u + 16 * 5);
}

TEST(LeafReader, PositionIsABinarySearch) {
  const Bytes page = build_leaf({{u64(10), {}}, {u64(20), {}}, {u64(30), {}}}, 8, kVar);
  const LeafAccessor acc(bv(page), 8, kVar);
  struct Case {
    std::uint64_t key;
    LeafAccessor::Position expected;
  };
  for (const auto& c : std::vector<Case>{
           {20, {1, true}}, {10, {0, true}}, {30, {2, true}}, {5, {0, false}}, {25, {2, false}}, {35, {3, false}}}) {
    EXPECT_EQ(acc.position(bv(u64(c.key)), &Key<std::uint64_t>::compare), c.expected) << c.key;
  }
}

TEST(LeafReader, UnitKeysHitTheFirstProbe) {
  // A zero key width stores no key bytes at all, so the single pair's key is empty.
  const Bytes page = build_leaf({{{}, text("only")}}, 0, kVar);
  const LeafAccessor acc(bv(page), 0, kVar);
  EXPECT_EQ(acc.position({}, &Key<Unit>::compare), (LeafAccessor::Position{0, true}));
  // 4 header bytes, one 4-byte value end offset, and the 4 bytes of "only"; no key offset table
  // exists with width 0.
  EXPECT_EQ(acc.total_length(), 4u + 4 + 4);
}

TEST(LeafReader, PastTheEndAndLengths) {
  const std::vector<Pair> pairs = {{text("a"), text("xx")}, {text("bcd"), text("")}, {text("ef"), text("yyyy")}};
  const Bytes page = build_leaf(pairs, kVar, kVar);
  const LeafAccessor acc(bv(page), kVar, kVar);
  const std::size_t n = acc.num_pairs();
  EXPECT_FALSE(acc.entry(n).has_value());
  EXPECT_FALSE(acc.value_range(n).has_value());
  EXPECT_FALSE(acc.entry_ranges(n).has_value());
  for (std::size_t i = 0; i < n; ++i) {
    // Length_of_pairs counts only key and value bytes; offset-table entries are excluded.
    EXPECT_EQ(acc.length_of_pairs(i, i + 1), pairs[i].key.size() + pairs[i].value.size());
  }
  EXPECT_EQ(acc.length_of_pairs(0, 0), 0u);
  // With both sides variable, each pair also costs two 4-byte end offsets (8*n), plus the 4-byte
  // header.
  EXPECT_EQ(acc.length_of_pairs(0, n) + 8 * n + 4, acc.total_length());
}

// Damaged leaves: every reader stays inside the block and reports what it cannot read.
TEST(LeafReader, DamagedPagesAreRefusedNotReadPastTheBlock) {
  const std::vector<Pair> pairs = {{text("a"), text("x")}, {text("bc"), text("yz")}};
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
  };
  // The offsets refer to a 64-byte var/var leaf of the two pairs. Offset 2 is the u16 count, 4 and
  // 8 are the two key ends (21, 23), and 16 is the second value end. Setting the first key end to
  // 24 puts it after the second one at 23.
  const std::vector<Case> cases = {
      {"no pairs", 2, 0},
      {"pair count far beyond the block", 2, 0xFFFF},
      {"key end past the block", 8, 100000},
      {"key ends out of order", 4, 24},
      {"value end past the block", 16, 5000},
  };
  for (const auto& c : cases) {
    Bytes page = build_leaf(pairs, kVar, kVar, 64);
    // The pair count is a u16, so only two bytes are written; every other field is a u32 written
    // little-endian.
    if (c.offset == 2) {
      page[2] = static_cast<std::uint8_t>(c.value);
      page[3] = static_cast<std::uint8_t>(c.value >> 8);
    } else {
      for (int b = 0; b < 4; ++b) page[c.offset + b] = static_cast<std::uint8_t>(c.value >> (8 * b));
    }
    const LeafAccessor acc(bv(page), kVar, kVar);
    // Even a count of 0 counts as malformed.
    EXPECT_FALSE(acc.is_well_formed()) << c.name;
    // Nothing may crash or reach outside the block: every readable piece lies inside it.
    for (std::size_t i = 0; i < std::min<std::size_t>(acc.num_pairs(), 8); ++i) {
      if (auto e = acc.entry(i)) {
        EXPECT_GE(e->key.data(), page.data());
        EXPECT_LE(e->value.data() + e->value.size(), page.data() + page.size());
      }
    }
    (void)acc.position(bv(text("b")), &Key<std::string_view>::compare);
  }
}

TEST(LeafReader, FixedWidthCountPastTheBlockIsRefused) {
  Bytes page = build_leaf({{u64(1), u64(2)}}, 8, 8, 64);
  // With one pair, byte 3 of the count is already 0, so the count becomes exactly 100, needing 4 +
  // 1600 bytes.
  page[2] = 100;  // 100 pairs of 16 bytes cannot fit 64 bytes
  const LeafAccessor acc(bv(page), 8, 8);
  EXPECT_FALSE(acc.is_well_formed());
  EXPECT_FALSE(acc.entry(50).has_value());
  // Position reports no result, rather than an index, when the leaf's bounds are impossible.
  EXPECT_FALSE(acc.position(bv(u64(1000)), &Key<std::uint64_t>::compare).has_value());
}

TEST(RawLeafBuilderDeath, WritesExactlyWhatItAnnounced) {
  // Announces 2 pairs but appends 1; dies when the builder goes out of scope.
  EXPECT_DEATH(
      {
        Bytes page(4096, 0);
        RawLeafBuilder b(page, 2, 2, kVar, kVar);
        b.append(bv(text("a")), bv(text("x")));
      },
      "leaf built with 1 of 2 pairs");
  // Announces 1 key byte in total, then appends a 2-byte key.
  EXPECT_DEATH(
      {
        Bytes page(4096, 0);
        RawLeafBuilder b(page, 1, 1, kVar, kVar);
        b.append(bv(text("ab")), bv(text("x")));
      },
      "assertion failed: written_key_len <= self.provisioned_key_bytes");
  // A fixed key width of 8 rejects a key of any other length.
  EXPECT_DEATH(
      {
        Bytes page(4096, 0);
        RawLeafBuilder b(page, 1, 8, 8, kVar);
        b.append(bv(text("short")), bv(text("x")));
      },
      "key of 5 bytes, width 8");
}

// The room test: a one-page leaf with exactly 100 free bytes (variable keys and values).
TEST(LeafRoomTest, OnePageLeafExamples) {
  // 4 + 16 (offsets) + 30 (pair 0) + 3946 (pair 1) = 3996 used, 100 free.
  const Bytes page = build_leaf({{Bytes(10, 'a'), Bytes(20, 'v')}, {Bytes(10, 'b'), Bytes(3936, 'w')}}, kVar, kVar);
  // The block is 4096 bytes, so the leaf has exactly 100 bytes free.
  ASSERT_EQ(LeafAccessor(bv(page), kVar, kVar).total_length(), 3996u);
  auto fits = [&](std::size_t pos, bool overwrite, std::size_t kl, std::size_t vl) {
    return LeafMutator::sufficient_insert_inplace_space(bv(page), 4096, pos, overwrite, kVar, kVar, kl, vl);
  };
  // A new var/var pair costs its key and value bytes plus two 4-byte offsets: 46 + 46 + 8 = 100
  // fills the free space exactly, and 47 + 46 + 8 = 101 does not fit.
  EXPECT_TRUE(fits(1, false, 46, 46));  // 46 + 46 + 8 = 100
  EXPECT_FALSE(fits(1, false, 47, 46));
  // Overwriting keeps the key and offsets, so only the value growth counts: 20 becomes 120,
  // needing the full 100 free bytes.
  EXPECT_TRUE(fits(0, true, 10, 120));  // a 30-byte pair becomes 130 bytes
  EXPECT_FALSE(fits(0, true, 10, 121));
  EXPECT_TRUE(fits(1, true, 10, 0));  // shrinking always fits
}

TEST(LeafRoomTest, MultiPageLeafTakesNewPairsOnlyAtItsEnd) {
  // 4 + 16 + 5010 + 20 = 5050 bytes used, more than the 4096-byte page size passed to the room
  // test below, so the leaf spans two pages.
  const Bytes page =
      build_leaf({{Bytes(10, 'a'), Bytes(5000, 'v')}, {Bytes(10, 'b'), Bytes(10, 'w')}}, kVar, kVar, 8192);
  auto fits = [&](std::size_t pos, bool overwrite, std::size_t vl) {
    return LeafMutator::sufficient_insert_inplace_space(bv(page), 4096, pos, overwrite, kVar, kVar, 10, vl);
  };
  EXPECT_TRUE(fits(2, false, 100));
  // The same small pair is refused anywhere except after the last pair.
  EXPECT_FALSE(fits(1, false, 1));
  EXPECT_FALSE(fits(0, false, 1));
  EXPECT_TRUE(fits(0, true, 5000)) << "an overwrite of equal length fits anywhere";
}

struct Widths {
  const char* name;
  Width key;
  Width value;
};
const std::vector<Widths> kAllWidths = {
    {"var/var", kVar, kVar}, {"var/fixed", kVar, 12}, {"fixed/var", 8, kVar}, {"fixed/fixed", 8, 12}};

// A fixed width overrides len, so in fixed cases every item has the width's length whatever len
// says.
Bytes item(Width width, std::size_t len, std::uint8_t fill) { return Bytes(width ? *width : len, fill); }

// Each in-place edit must leave the same bytes as building the resulting pairs afresh.
TEST(LeafMutatorEdits, EveryPositionMatchesAFreshBuild) {
  for (const auto& w : kAllWidths) {
    std::vector<Pair> base;
    for (std::uint8_t i = 0; i < 5; ++i)
      base.push_back({item(w.key, 3 + i, std::uint8_t(0x10 + 2 * i)), item(w.value, 5 + i, i)});
    struct Edit {
      const char* name;
      enum { Insert, Overwrite, Remove } kind;
      std::size_t index;
      std::size_t value_len;
    };
    // Value lengths are ignored when the value width is fixed (12), so the overwrite cases then
    // differ only in content.
    const std::vector<Edit> edits = {
        {"insert at 0", Edit::Insert, 0, 7},          {"insert in the middle", Edit::Insert, 2, 1},
        {"insert at n", Edit::Insert, 5, 9},          {"overwrite longer", Edit::Overwrite, 1, 40},
        {"overwrite shorter", Edit::Overwrite, 3, 1}, {"overwrite equal", Edit::Overwrite, 4, 9},
        {"remove at 0", Edit::Remove, 0, 0},          {"remove in the middle", Edit::Remove, 2, 0},
        {"remove at n-1", Edit::Remove, 4, 0},
    };
    for (const auto& e : edits) {
      Bytes page = build_leaf(base, w.key, w.value);
      std::vector<Pair> expected = base;
      // A fresh mutator is made over a freshly built page for each edit, so the edits never
      // accumulate.
      LeafMutator m(page, w.key, w.value);
      if (e.kind == Edit::Insert) {
        // Keys stay ordered: odd fill bytes fall between the base keys' even ones.
        Pair p{item(w.key, 4, std::uint8_t(0x0F + 2 * e.index)), item(w.value, e.value_len, 0xAB)};
        // Base keys start with fill bytes 0x10, 0x12 … 0x18. Index 0 inserts 0x0F before them all,
        // index 2 inserts 0x13 between 0x12 and 0x14, and index 5 inserts 0x19 after 0x18.
        m.insert(e.index, false, bv(p.key), bv(p.value));
        expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(e.index), p);
      } else if (e.kind == Edit::Overwrite) {
        const Bytes v = item(w.value, e.value_len, 0xCD);
        m.insert(e.index, true, bv(base[e.index].key), bv(v));
        expected[e.index].value = v;
      } else {
        m.remove(e.index);
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(e.index));
      }
      EXPECT_EQ(read_pairs(page, w.key, w.value), expected) << w.name << ": " << e.name;
      // Byte equality, not just equal pairs, proves the in-place editor lays offsets and data out
      // exactly as the builder would.
      EXPECT_EQ(used_bytes(page, w.key, w.value), used_bytes(build_leaf(expected, w.key, w.value), w.key, w.value))
          << w.name << ": " << e.name;
    }
  }
}

// Long random series of in-place edits stay byte-identical to a fresh build of the same pairs.
TEST(LeafMutatorEdits, RandomSeriesMatchFreshBuilds) {
  // A fixed seed makes every run replay the same series, so a failing step number can be
  // reproduced.
  std::mt19937 rng(20240611);
  for (const auto& w : kAllWidths) {
    // The model starts with one pair, because the mutator is never asked to empty a leaf.
    std::vector<Pair> model = {{item(w.key, 4, 0x80), item(w.value, 4, 1)}};
    Bytes page = build_leaf(model, w.key, w.value);
    auto random_item = [&](Width width, std::size_t max_len) {
      // A variable-width item has a random length from 0 to max_len - 1; a fixed-width item always
      // has the width's length.
      Bytes b(width ? *width : rng() % max_len);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return b;
    };
    for (int step = 0; step < 3000; ++step) {
      // Draws 0-4 insert (half the steps), 5-7 overwrite and 8-9 remove.
      const unsigned op = rng() % 10;
      LeafMutator m(page, w.key, w.value);
      if (op < 5) {  // insert a new key where it belongs, when there is room
        Pair p{random_item(w.key, 24), random_item(w.value, 40)};
        auto it = std::lower_bound(model.begin(), model.end(), p, [](const Pair& a, const Pair& b) {
          return compare_bytes(bv(a.key), bv(b.key)) < 0;
        });
        // Skips an insert whose key already exists, so the model's keys stay unique and sorted
        // like the leaf's.
        if (it != model.end() && it->key == p.key) continue;
        const auto i = static_cast<std::size_t>(it - model.begin());
        // Inserts that would overflow the 4096-byte block are skipped, so a full leaf simply stops
        // growing.
        if (!LeafMutator::sufficient_insert_inplace_space(bv(page), 4096, i, false, w.key, w.value, p.key.size(),
                                                          p.value.size()))
          continue;
        m.insert(i, false, bv(p.key), bv(p.value));
        model.insert(it, p);
      } else if (op < 8) {
        const std::size_t i = rng() % model.size();
        const Bytes v = random_item(w.value, 60);
        if (!LeafMutator::sufficient_insert_inplace_space(bv(page), 4096, i, true, w.key, w.value, model[i].key.size(),
                                                          v.size()))
          continue;
        m.insert(i, true, bv(model[i].key), bv(v));
        model[i].value = v;
      } else if (model.size() > 1) {
        const std::size_t i = rng() % model.size();
        m.remove(i);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // ASSERT stops at the first diverging step, so the step number in the message pinpoints the
      // breaking edit.
      ASSERT_EQ(used_bytes(page, w.key, w.value), used_bytes(build_leaf(model, w.key, w.value), w.key, w.value))
          << w.name << " step " << step;
    }
    EXPECT_EQ(read_pairs(page, w.key, w.value), model) << w.name;
    // Guards against a series that is mostly skipped: the leaf must actually have grown.
    EXPECT_GT(model.size(), 20u) << w.name << ": the series should have filled the leaf";
  }
}

TEST(LeafMutatorDeath, NeverEmptiesALeafInPlace) {
  Bytes page = build_leaf({{text("a"), text("x")}}, kVar, kVar);
  // Removing the only pair would leave an empty leaf, which remove refuses.
  EXPECT_DEATH(LeafMutator(page, kVar, kVar).remove(0), "assertion failed: num_pairs > 1");
  Bytes two = build_leaf({{text("a"), text("x")}, {text("b"), text("y")}}, kVar, kVar);
  EXPECT_DEATH(LeafMutator(two, kVar, kVar).remove(2), "assertion failed: i < num_pairs");
  Bytes branch(64, 0);
  // Byte 0 holds the page kind; leaves use 1 (as in the layout examples above), and a 2 here is
  // rejected as soon as the mutator is constructed.
  branch[0] = 2;
  EXPECT_DEATH(LeafMutator(branch, kVar, kVar), "not a leaf");
}

}  // namespace
}  // namespace pelm
