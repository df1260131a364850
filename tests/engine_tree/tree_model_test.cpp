// Long random series of inserts, overwrites, deletes, lookups and range scans against std::map,
// for four key/value type pairs. After every batch the tree's structure, its pages' checksum
// marks and the page accounting are checked; after every fake commit the checksums themselves,
// and the snapshot of the previous commit must still read back unchanged.
// PELM_LONG_TESTS=1 runs ten times as many operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>

#include "record_types.h"
#include "tree_fixture.h"

namespace pelm::test {
namespace {

// Compares an untyped tree against std::map in a seeded random test, one run per key/value layout.
// Keys are drawn from a fixed pool of distinct keys. Weighted inserts, deletes, lookups and range
// scans are applied to both, and every returned old value, found value and range result must match
// the map. Every 500 operations the contents, length, accounting and tree shape are checked, and
// the last committed snapshot is read back through a fresh read view. Every 2500 operations the
// tree is committed and reopened, and its root and the map's contents become the new snapshot.
// Combo bundles a layout, its key and value generators and the pool size.
struct Combo {
  const char* name;
  TreeLayout layout;
  std::function<Bytes(std::mt19937&)> key;
  std::function<Bytes(std::mt19937&)> value;
  std::size_t key_space;
};

Bytes ascii(std::mt19937& rng, std::size_t len) {
  Bytes b(len);
  // Each byte is a lowercase letter from 'a' to 'z'.
  for (auto& c : b) c = static_cast<std::uint8_t>('a' + rng() % 26);
  return b;
}
Bytes random_bytes(std::mt19937& rng, std::size_t len) {
  Bytes b(len);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}
// Mostly small, some medium, a few larger than a page.
std::size_t skewed_length(std::mt19937& rng, std::size_t small, std::size_t medium, std::size_t large) {
  const unsigned r = rng() % 100;
  if (r < 80) return rng() % small;
  if (r < 97) return rng() % medium;
  return 4000 + rng() % large;
}

std::vector<Combo> combos() {
  return {
      {"u64 -> &str", TreeLayout::of<std::uint64_t, std::string_view>(),
       [](std::mt19937& rng) { return u64_bytes(rng() % 100000 * 7919); },
       [](std::mt19937& rng) { return ascii(rng, skewed_length(rng, 60, 600, 5000)); }, 4000},
      {"&str -> u64", TreeLayout::of<std::string_view, std::uint64_t>(),
       [](std::mt19937& rng) { return ascii(rng, rng() % 10 == 0 ? 100 + rng() % 700 : 1 + rng() % 24); },
       [](std::mt19937& rng) { return u64_bytes(rng()); }, 4000},
      {"&str -> &[u8]", TreeLayout::of<std::string_view, ByteView>(),
       [](std::mt19937& rng) { return ascii(rng, 1 + rng() % 300); },
       [](std::mt19937& rng) { return random_bytes(rng, skewed_length(rng, 200, 2000, 6000)); }, 2500},
      {"16-byte key -> &[u8]", TreeLayout::of<TransactionIdWithPagination, ByteView>(),
       [](std::mt19937& rng) {
         const auto k = Value<TransactionIdWithPagination>::as_bytes({rng() % 500, rng() % 8});
         return Bytes(k.begin(), k.end());
       },
       [](std::mt19937& rng) { return random_bytes(rng, skewed_length(rng, 300, 3202, 3000)); }, 3000},
  };
}

// Orders the model's keys by the layout's own comparison, so map iteration matches the tree's
// order even for numeric and composite keys.
struct ByteOrder {
  KeyCompare compare;
  bool operator()(const Bytes& a, const Bytes& b) const { return compare(bv(a), bv(b)) < 0; }
};
using Model = std::map<Bytes, Bytes, ByteOrder>;

std::vector<Pair> model_pairs(const Model& model) {
  std::vector<Pair> out;
  for (const auto& [k, v] : model) out.push_back({k, v});
  return out;
}

// Collects items until next() yields nothing. On an error item it reports the failure and stops,
// then checks that the range stays ended.
std::vector<Pair> drain(BtreeRangeIter& range) {
  std::vector<Pair> out;
  while (auto item = range.next()) {
    EXPECT_TRUE(item->has_value());
    if (!*item) break;
    out.push_back({to_bytes((*item)->key()), to_bytes((*item)->value())});
  }
  EXPECT_FALSE(range.next().has_value()) << "an ended range stays ended";
  return out;
}

std::size_t operations_per_combo() {
  const char* long_mode = std::getenv("PELM_LONG_TESTS");
  // Any non-empty value other than "0" selects the long run of 250000 operations.
  return long_mode && *long_mode && std::string(long_mode) != "0" ? 250000 : 25000;
}

class TreeModel : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TreeModel, AgreesWithAnOrderedMap) {
  const Combo combo = combos()[GetParam()];
  SCOPED_TRACE(combo.name);
  // Seeding with 7 + index gives each layout its own reproducible series.
  std::mt19937 rng(static_cast<unsigned>(7 + GetParam()));
  TreeFixture fx;
  UntypedBtreeMut tree = fx.tree(combo.layout);
  Model model(ByteOrder{combo.layout.compare});

  std::vector<Bytes> keys;
  {
    std::set<Bytes, ByteOrder> distinct(ByteOrder{combo.layout.compare});
    while (distinct.size() < combo.key_space) distinct.insert(combo.key(rng));
    keys.assign(distinct.begin(), distinct.end());
  }
  auto any_key = [&] { return keys[rng() % keys.size()]; };

  std::optional<BtreeHeader> snapshot_root;
  Model snapshot(ByteOrder{combo.layout.compare});
  std::size_t max_depth = 0;
  std::size_t emptied = 0;

  const std::size_t total = operations_per_combo();
  for (std::size_t op = 0; op < total; ++op) {
    // Phases of growth, churn and shrinking, so that trees grow deep and then empty again.
    const std::size_t phase = (op / 3000) % 3;
    const unsigned insert_weight = phase == 0 ? 70 : phase == 1 ? 40 : 12;
    const unsigned delete_weight = phase == 0 ? 12 : phase == 1 ? 40 : 70;
    const unsigned r = rng() % 100;

    if (r < insert_weight) {
      const Bytes key = any_key();
      const Bytes value = combo.value(rng);
      auto replaced = tree.insert(bv(key), bv(value));
      ASSERT_TRUE(replaced.has_value()) << replaced.error();
      const auto it = model.find(key);
      ASSERT_EQ(replaced->has_value(), it != model.end()) << "op " << op;
      if (*replaced) {
        ASSERT_EQ(to_bytes((*replaced)->bytes()), it->second) << "op " << op;
      }
      model[key] = value;
    } else if (r < insert_weight + delete_weight) {
      const Bytes key =
          model.empty() || rng() % 8 == 0 ? any_key() : std::next(model.begin(), rng() % model.size())->first;
      auto removed = tree.remove(bv(key));
      ASSERT_TRUE(removed.has_value()) << removed.error();
      const auto it = model.find(key);
      ASSERT_EQ(removed->has_value(), it != model.end()) << "op " << op;
      if (*removed) {
        ASSERT_EQ(to_bytes((*removed)->bytes()), it->second) << "op " << op;
        model.erase(it);
      }
      if (model.empty()) ++emptied;
    } else if (r < insert_weight + delete_weight + 10) {
      const Bytes key = any_key();
      auto found = tree.get(bv(key));
      ASSERT_TRUE(found.has_value()) << found.error();
      const auto it = model.find(key);
      ASSERT_EQ(found->has_value(), it != model.end()) << "op " << op;
      if (*found) {
        ASSERT_EQ(to_bytes((*found)->bytes()), it->second);
      }
    } else {
      Bytes a = any_key();
      Bytes b = any_key();
      // Swap so that a is not greater than b under the layout's order.
      if (combo.layout.compare(bv(b), bv(a)) < 0) std::swap(a, b);
      const bool open_start = rng() % 4 == 0;
      const unsigned end_kind = rng() % 3;  // open, inclusive, exclusive
      const RangeStart start = open_start ? RangeStart::unbounded() : RangeStart::included(bv(a));
      const RangeEnd end = end_kind == 0   ? RangeEnd::unbounded()
                           : end_kind == 1 ? RangeEnd::included(bv(b))
                                           : RangeEnd::excluded(bv(b));
      auto range = tree.range(start, end);
      ASSERT_TRUE(range.has_value()) << range.error();
      std::vector<Pair> expected;
      // The expected result is cut from the model with the same start and end rules as the range.
      for (auto it = open_start ? model.begin() : model.lower_bound(a); it != model.end(); ++it) {
        if (end_kind == 1 && combo.layout.compare(bv(it->first), bv(b)) > 0) break;
        if (end_kind == 2 && combo.layout.compare(bv(it->first), bv(b)) >= 0) break;
        expected.push_back({it->first, it->second});
      }
      ASSERT_EQ(drain(*range), expected) << "op " << op;
    }

    if ((op + 1) % 500 == 0) {
      ASSERT_EQ(tree.len(), model.size());
      ASSERT_EQ(scan(tree), model_pairs(model)) << "op " << op;
      fx.expect_accounting({&tree});
      // Stop at the first failed batch so later operations do not pile up follow-on failures.
      ASSERT_FALSE(::testing::Test::HasFailure()) << "op " << op;
      auto shape = testing::check_tree(*fx.mem, tree.get_root(), combo.layout, ChecksumRule::PendingWhileUncommitted);
      max_depth = std::max(max_depth, shape->depth);
      // Skipped until a commit has left a root or a non-empty snapshot; before the first commit
      // both are empty.
      if (snapshot_root || !snapshot.empty()) {
        auto view = UntypedBtree::create(snapshot_root, combo.layout, PageHint::Clean, nullptr, fx.mem);
        ASSERT_TRUE(view.has_value());
        auto range = view->range();
        ASSERT_TRUE(range.has_value());
        ASSERT_EQ(drain(*range), model_pairs(snapshot)) << "the last commit's snapshot changed, op " << op;
      }
    }
    // Every fifth check is followed by a commit.
    if ((op + 1) % 2500 == 0) {
      fx.commit({&tree});
      ASSERT_FALSE(::testing::Test::HasFailure()) << "op " << op;
      tree = fx.tree(combo.layout, tree.get_root());
      snapshot_root = tree.get_root();
      snapshot = model;
    }
  }
  EXPECT_GE(max_depth, 3u) << "the series should have grown a tree of three levels or more";
  EXPECT_GE(emptied, 1u) << "the series should have emptied the tree at least once";
  EXPECT_FALSE(fx.state->failed());
}

std::string combo_name(const ::testing::TestParamInfo<std::size_t>& info) {
  // Indexes match the order of combos().
  static const char* const names[] = {"U64ToStr", "StrToU64", "StrToBytes", "Key16ToBytes"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(FourTypePairs, TreeModel, ::testing::Range<std::size_t>(0, 4), combo_name);

}  // namespace
}  // namespace pelm::test
