// Branch page format: byte layout, reader, raw builder and in-place child rewrite.
#include "tree_store/branch_page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelm {
namespace {

using Bytes = std::vector<std::uint8_t>;
// An empty Width selects variable-width keys, which the layout stores with a table of 4-byte end
// offsets; a set width stores the keys back to back with no table.
constexpr Width kVar = std::nullopt;

// The view borrows the vector's storage, so the vector must stay alive and unresized for as long
// as the view is used.
ByteView bv(const Bytes& b) { return {b.data(), b.size()}; }
// Encodes through the engine's own u64 codec, so the expected bytes follow whatever byte order
// that codec writes.
Bytes u64(std::uint64_t v) {
  const auto a = Value<std::uint64_t>::as_bytes(v);
  return Bytes(a.begin(), a.end());
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Child {
  PageNumber page;
  Checksum128 checksum;
};

// children must hold one more entry than keys: child 0 goes through write_first_page, and child i
// + 1 is written together with key i. The whole block is returned, including the tail past the
// branch's length.
Bytes build_branch(const std::vector<Child>& children, const std::vector<Bytes>& keys, Width kw,
                   std::size_t block = 4096) {
  Bytes page(block, 0xEE);  // stale bytes: the builder must not rely on zeros
  RawBranchBuilder b(page, keys.size(), kw);
  b.write_first_page(children[0].page, children[0].checksum);
  for (std::size_t i = 0; i < keys.size(); ++i)
    b.write_nth_key(bv(keys[i]), children[i + 1].page, children[i + 1].checksum, i);
  return page;
}

const Child A{PageNumber(0, 1, 0), 0xA1};
// B's checksum sets both 64-bit halves, so a swapped or dropped half would show in the byte
// comparison.
const Child B{PageNumber(2, 5, 1), (Checksum128(0xB2) << 64) | 0xB3};
const Child C{PageNumber(1, 7, 3), PENDING_CHECKSUM};

Bytes le(Checksum128 v) {
  const auto a = checksum_to_le_bytes(v);
  return Bytes(a.begin(), a.end());
}
Bytes le(PageNumber p) {
  const auto a = p.to_le_bytes();
  return Bytes(a.begin(), a.end());
}

TEST(BranchLayout, FixedWidthKeysByteExact) {
  const Bytes page = build_branch({A, B, C}, {u64(10), u64(20)}, 8);
  // Header: kind 2, a reserved byte, the key count 2 as a little-endian u16, then four reserved
  // bytes.
  Bytes expected = {0x02, 0x00, 0x02, 0x00, 0, 0, 0, 0};
  for (auto c : {A, B, C})
    for (auto b : le(c.checksum)) expected.push_back(b);
  for (auto c : {A, B, C})
    for (auto b : le(c.page)) expected.push_back(b);
  for (auto k : {10, 20})
    for (auto b : u64(k)) expected.push_back(b);
  // 8 header bytes + 3 checksums × 16 + 3 page numbers × 8 + 2 keys × 8 = 8 + 48 + 24 + 16 = 96.
  ASSERT_EQ(expected.size(), 96u);
  EXPECT_EQ(Bytes(page.begin(), page.begin() + 96), expected);

  const BranchAccessor acc(bv(page), 8);
  EXPECT_EQ(acc.total_length(), 96u);
  EXPECT_EQ(acc.count_children(), 3u);
  EXPECT_TRUE(acc.is_well_formed());
  // Checksums at 8, 24, 40; page numbers at 56, 64, 72; keys at 80 and 88.
  EXPECT_EQ(checksum_from_le_bytes(bv(page).subspan(24, 16)), B.checksum);
  EXPECT_EQ(PageNumber::from_le_bytes(bv(page).subspan(64, 8)), B.page);
  EXPECT_EQ(Value<std::uint64_t>::from_bytes(bv(page).subspan(88, 8)), 20u);
  // The arguments are the key count, the total key bytes and the key width; the result matches the
  // 96 bytes built above.
  EXPECT_EQ(BranchAccessor::required_bytes(2, 16, 8), 96u);
}

TEST(BranchLayout, VariableWidthKeyHasAnOffsetArray) {
  const Bytes page = build_branch({A, B}, {text("m")}, kVar);
  // Two children end at 8 + 32 + 16 = 56. The single offset entry at 56 holds 61, the absolute end
  // of the one-byte key, which starts at 60 after the 4-byte table.
  EXPECT_EQ(Bytes(page.begin() + 56, page.begin() + 60), (Bytes{61, 0, 0, 0}));
  EXPECT_EQ(page[60], 'm');
  const BranchAccessor acc(bv(page), kVar);
  EXPECT_EQ(acc.total_length(), 61u);
  EXPECT_EQ(BranchAccessor::required_bytes(1, 1, kVar), 61u);
}

TEST(BranchReader, ChildForKeyAndBounds) {
  const Bytes page = build_branch({A, B, C}, {u64(10), u64(20)}, 8);
  const BranchAccessor acc(bv(page), 8);
  struct Case {
    std::uint64_t key;
    std::size_t child;
  };
  // Each case is a search key and the expected child index. A key equal to a separator goes to the
  // child on its left (10 → 0, 20 → 1), and any key above the last separator, up to the largest
  // u64, goes to the last child.
  for (const auto& c : std::vector<Case>{{5, 0}, {10, 0}, {15, 1}, {20, 1}, {25, 2}, {0, 0}, {~0ull, 2}}) {
    const auto r = acc.child_for_key(bv(u64(c.key)), &Key<std::uint64_t>::compare);
    ASSERT_TRUE(r.has_value()) << c.key;
    EXPECT_EQ(r->first, c.child) << c.key;
    EXPECT_EQ(r->second, (std::vector<Child>{A, B, C}[c.child].page)) << c.key;
  }
  // Three children have only two separators, so key index 2 is absent while child index 2 exists;
  // index 3 is past both.
  EXPECT_FALSE(acc.key(2).has_value());
  EXPECT_EQ(acc.child_page(2), C.page);
  EXPECT_EQ(acc.child_checksum(2), C.checksum);
  EXPECT_FALSE(acc.child_page(3).has_value());
  EXPECT_FALSE(acc.child_checksum(3).has_value());
}

TEST(BranchReader, DamagedPagesAreRefused) {
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
    int width;  // bytes written
  };
  // With a 128-byte block and two 2-byte keys, the page numbers end at 80, the offset table holds
  // the key ends at 80 and 84, and the keys start at 88. Each case overwrites one header or table
  // field.
  const std::vector<Case> cases = {
      {"no keys", 2, 0, 2},
      {"key count beyond the block", 2, 5000, 2},
      {"key end past the block", 80, 9999, 4},
      {"key end before the key section", 84, 10, 4},
  };
  for (const auto& c : cases) {
    Bytes page = build_branch({A, B, C}, {text("k1"), text("k2")}, kVar, 128);
    // Writes the value little-endian over `width` bytes at the offset, so only the named field
    // changes.
    for (int b = 0; b < c.width; ++b) page[c.offset + b] = static_cast<std::uint8_t>(c.value >> (8 * b));
    const BranchAccessor acc(bv(page), kVar);
    EXPECT_FALSE(acc.is_well_formed()) << c.name;
    // The count read from a damaged header may be huge, so at most four keys are probed. Any key
    // the reader does return must end inside the page buffer.
    for (std::size_t i = 0; i < std::min<std::size_t>(acc.num_keys(), 4); ++i) {
      if (auto k = acc.key(i)) {
        EXPECT_LE(k->data() + k->size(), page.data() + page.size()) << c.name;
      }
    }
    (void)acc.child_for_key(bv(text("k")), &Key<std::string_view>::compare);
  }
}

TEST(BranchBuilderRaw, ReservedBytesAreZeroedOnAStaleBlock) {
  const Bytes page = build_branch({A, B}, {u64(1)}, 8);
  // The block was filled with 0xEE, so these zeros can only come from the builder writing reserved
  // byte 1 and bytes 4 to 7.
  EXPECT_EQ(page[1], 0);
  EXPECT_EQ(Bytes(page.begin() + 4, page.begin() + 8), Bytes(4, 0));
}

TEST(BranchBuilderRawDeath, EngineRulesAreFatal) {
  // A branch with no keys is refused as soon as the builder is constructed.
  EXPECT_DEATH(
      {
        Bytes page(4096, 0);
        RawBranchBuilder b(page, 0, 8);
      },
      "assertion failed: num_keys > 0");
  // Key index n must be below the declared count; with one key declared, only index 0 is allowed.
  EXPECT_DEATH(
      {
        Bytes page(4096, 0);
        RawBranchBuilder b(page, 1, 8);
        b.write_first_page(A.page, A.checksum);
        b.write_nth_key(bv(u64(1)), B.page, B.checksum, 1);
      },
      "assertion failed: n < self.num_keys");
  // The block ends after one of the two declared keys has been written; the expected message names
  // that shortfall.
  EXPECT_DEATH(
      {
        Bytes page(4096, 0);
        RawBranchBuilder b(page, 2, 8);
        b.write_first_page(A.page, A.checksum);
        b.write_nth_key(bv(u64(1)), B.page, B.checksum, 0);
      },
      "branch built with 1 of 2 keys");
}

TEST(BranchMutatorEdit, RewritesOnlyTheChildSlot) {
  Bytes page = build_branch({A, B, C}, {text("apple"), text("pear")}, kVar);
  const Bytes before = page;
  const PageNumber replacement(9, 9, 0);
  // Child 1's slots are its checksum at 8 + 16 = 24 up to 40 and its page number at 56 + 8 up to
  // 72. The loop below checks that every other byte is unchanged, including the keys and the
  // offset table.
  BranchMutator(page).write_child_page(1, replacement, 12345);
  const BranchAccessor acc(bv(page), kVar);
  EXPECT_EQ(acc.child_page(1), replacement);
  EXPECT_EQ(acc.child_checksum(1), Checksum128(12345));
  for (std::size_t i = 0; i < page.size(); ++i) {
    const bool in_slot = (i >= 24 && i < 40) || (i >= 56 + 8 && i < 56 + 16);
    if (!in_slot) {
      ASSERT_EQ(page[i], before[i]) << "byte " << i;
    }
  }
  // Rewriting a child never moves the keys, so the used length stays the same.
  EXPECT_EQ(acc.total_length(), BranchAccessor(bv(before), kVar).total_length());
}

}  // namespace
}  // namespace pelm
