// Access guards (their forms, deferred removal, lifetimes, the transaction's count), failures that
// mark the transaction failed, the reserved insert and the in-place overwrite.
#include <gtest/gtest.h>

#include <stdexcept>

#include "record_types.h"
#include "tree_fixture.h"

namespace pelm::test {
namespace {

// Trees of u64 keys and variable-length byte values; the leaf accessors below read their leaves
// with key width 8 and value width kVar.
const TreeLayout kU64Bytes = TreeLayout::of<std::uint64_t, ByteView>();
const TreeLayout kKey16Bytes = TreeLayout::of<TransactionIdWithPagination, ByteView>();
// An empty Width, passed to LeafAccessor as the value width of these variable-length values.
constexpr Width kVar = std::nullopt;

// Dereferences the fetch result unchecked, so callers must pass a page the fake store can read.
PageRef page(TreeFixture& fx, PageNumber p) { return *fx.mem->get_page_extended(p, PageHint::None); }

// Byte form of a TransactionIdWithPagination key for the kKey16Bytes trees; the tests only vary
// the id and leave pagination at 0.
Bytes key16(std::uint64_t id, std::uint64_t pagination = 0) {
  const auto k = Value<TransactionIdWithPagination>::as_bytes({id, pagination});
  return Bytes(k.begin(), k.end());
}

// Guards whose page has left the tree keep reading their value while the tree changes further.
TEST(Guards, ValuesOfPagesThatLeftTheTreeOutliveFurtherChanges) {
  // Each row is one way key 1 leaves its page, with the guard form expected; new_len is not used
  // when remove is set.
  struct Case {
    const char* name;
    bool commit_first;
    bool remove;  // else replace
    std::size_t new_len;
    EitherPageKind form;
  };
  // Going by the names: a short replacement hands back an Owned copy, a page of this transaction
  // that gets freed gives SharedMemory, and a committed page sent to the freed list gives
  // ReadOnly.
  const std::vector<Case> cases = {
      {"replaced in place: a copy", false, false, 10, EitherPageKind::Owned},
      {"replaced, page of this transaction freed", false, false, 4000, EitherPageKind::SharedMemory},
      {"replaced, committed page on the freed list", true, false, 10, EitherPageKind::ReadOnly},
      {"removed, page of this transaction freed", false, true, 0, EitherPageKind::SharedMemory},
      {"removed, committed page on the freed list", true, true, 0, EitherPageKind::ReadOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture fx;
    auto tree = fx.tree(kU64Bytes);
    // Value k is 30 bytes of 'a' + k, so key 1 holds 30 'b' bytes, which the guard must still read
    // at the end.
    for (std::uint64_t k = 0; k < 4; ++k) ASSERT_TRUE(tree.insert(bv(u64_bytes(k)), bv(Bytes(30, 'a' + k))));
    // Committing first turns the leaf into a committed page; the tree is reopened over the
    // committed root with the fixture's fresh tracker.
    if (c.commit_first) {
      fx.commit({&tree});
      tree = fx.tree(kU64Bytes, tree.get_root());
    }
    // Both calls return the old value of key 1: the outer expected holds success, the inner
    // optional whether an old value existed.
    auto guard = c.remove ? tree.remove(bv(u64_bytes(1))) : tree.insert(bv(u64_bytes(1)), bv(Bytes(c.new_len, 'z')));
    ASSERT_TRUE(guard.has_value() && guard->has_value());
    ASSERT_EQ((*guard)->kind(), c.form);
    // Keep changing the tree, reusing freed pages.
    for (std::uint64_t k = 10; k < 60; ++k) ASSERT_TRUE(tree.insert(bv(u64_bytes(k)), bv(Bytes(200, 'q'))));
    // Inserting 50 keys of 200 bytes and removing 30 of them frees and reallocates pages, so a
    // guard tied to a reused page would read the wrong bytes.
    for (std::uint64_t k = 10; k < 40; ++k) ASSERT_TRUE(tree.remove(bv(u64_bytes(k))));
    EXPECT_EQ(to_bytes((*guard)->bytes()), Bytes(30, 'b'));
    // The guard is counted in the transaction's shared state until reset releases it.
    EXPECT_EQ(fx.state->live_guards(), 1u);
    guard->reset();
    EXPECT_EQ(fx.state->live_guards(), 0u);
    // The pages behind the released guard must now be reachable or on the freed list, nowhere
    // else.
    fx.expect_accounting({&tree});
  }
}

// A tree of this transaction with two leaves of six pairs of 600 bytes each: a leaf keeps well
// over half a page after losing one.
struct DirtyTwoLeaves {
  // fx is declared before tree, so it is built first and tree's initializer can use it.
  TreeFixture fx;
  UntypedBtreeMut tree = fx.tree(kU64Bytes);
  DirtyTwoLeaves() {
    std::vector<PageNumber> leaves;
    // Keys 0 to 5 go in the first leaf and 6 to 11 in the second, with separator key 5 in the
    // branch.
    for (std::uint64_t first : {0, 6}) {
      std::vector<Pair> pairs;
      for (std::uint64_t k = first; k < first + 6; ++k) pairs.push_back({u64_bytes(k), Bytes(600, 'a' + k)});
      leaves.push_back(fx.build_leaf(pairs, kU64Bytes));
    }
    const PageNumber root = fx.build_branch(leaves, {u64_bytes(5)}, kU64Bytes);
    // The header's length of 12 matches the pairs built; the checksum is pending because every
    // page is uncommitted.
    tree = fx.tree(kU64Bytes, BtreeHeader{root, PENDING_CHECKSUM, 12});
  }
  // Unchecked dereferences: the key must be present. The guard's page number is the leaf that
  // holds the key.
  PageNumber leaf_of(std::uint64_t key) { return *(*tree.get(bv(u64_bytes(key))))->page_number(); }
};

TEST(Guards, RemovalInPlaceHappensWhenTheGuardIsDropped) {
  DirtyTwoLeaves t;
  const PageNumber leaf = t.leaf_of(3);
  const std::size_t pairs_before = LeafAccessor(page(t.fx, leaf).memory(), 8, kVar).num_pairs();
  auto removed = t.tree.remove(bv(u64_bytes(3)));
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  // The leaf belongs to this transaction, so removal is deferred: the guard still reads the
  // 600-byte value and len already reports 11, while the pair stays on the page.
  ASSERT_EQ((*removed)->kind(), EitherPageKind::Writable);
  EXPECT_EQ(to_bytes((*removed)->bytes()), Bytes(600, 'a' + 3));
  EXPECT_EQ(t.tree.len(), 11u);
  EXPECT_EQ(t.tree.live_writable_guards(), 1u);
  // Dropping the writable guard performs the removal, leaving one pair fewer on the leaf and key 3
  // absent from get.
  removed->reset();
  EXPECT_EQ(t.tree.live_writable_guards(), 0u);
  const LeafAccessor after(page(t.fx, leaf).memory(), 8, kVar);
  EXPECT_EQ(after.num_pairs(), pairs_before - 1);
  EXPECT_FALSE((*t.tree.get(bv(u64_bytes(3)))).has_value());
  t.fx.expect_accounting({&t.tree});
}

TEST(Guards, GuardsWithoutRemovalChangeNoPageWhenDropped) {
  TreeFixture fx;
  auto tree = fx.tree(kU64Bytes);
  ASSERT_TRUE(tree.insert(bv(u64_bytes(1)), bv(Bytes(10, 'a'))));
  ASSERT_TRUE(tree.insert(bv(u64_bytes(2)), bv(Bytes(10, 'b'))));
  fx.commit({&tree});
  tree = fx.tree(kU64Bytes, tree.get_root());
  // The committed root page is compared byte for byte before and after the guard is dropped.
  const PageNumber committed = tree.get_root()->root;
  const Bytes before = fx.mem->raw_bytes(committed);
  auto removed = tree.remove(bv(u64_bytes(1)));
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  // A guard over a committed page defers nothing, so its reset must record no store activity,
  // matching a default Counters.
  EXPECT_FALSE((*removed)->removes_on_drop());
  fx.mem->reset_counters();
  removed->reset();
  EXPECT_EQ(fx.mem->counters(), FakeTransactionalMemory::Counters{});
  EXPECT_EQ(fx.mem->raw_bytes(committed), before);
}

// A guard destroyed while an exception unwinds must leave the leaf untouched.
TEST(Guards, DropDuringUnwindingSkipsTheRemoval) {
  DirtyTwoLeaves t;
  const PageNumber leaf = t.leaf_of(3);
  const std::size_t pairs_before = LeafAccessor(page(t.fx, leaf).memory(), 8, kVar).num_pairs();
  try {
    auto removed = t.tree.remove(bv(u64_bytes(3)));
    // A failing ASSERT here returns from the test before the throw.
    ASSERT_TRUE((*removed)->removes_on_drop());
    throw std::runtime_error("a failure while the guard is alive");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(LeafAccessor(page(t.fx, leaf).memory(), 8, kVar).num_pairs(), pairs_before);
}

// Each block runs in a child process and must die with the message: get or insert while a writable
// removal guard lives, and remove while a reserved-insert guard lives.
TEST(GuardsDeath, TreeIsNotUsedWhileAGuardHoldsItsPageWritable) {
  EXPECT_DEATH(
      {
        DirtyTwoLeaves t;
        auto removed = t.tree.remove(bv(u64_bytes(3)));
        (void)t.tree.get(bv(u64_bytes(4)));
      },
      "tree used while a guard holds one of its pages writable");
  EXPECT_DEATH(
      {
        DirtyTwoLeaves t;
        auto removed = t.tree.remove(bv(u64_bytes(3)));
        (void)t.tree.insert(bv(u64_bytes(40)), bv(Bytes(1, 'x')));
      },
      "tree used while a guard holds one of its pages writable");
  EXPECT_DEATH(
      {
        TreeFixture fx;
        auto tree = fx.tree(kKey16Bytes);
        auto reserved = tree.insert_reserve(bv(key16(1)), 10);
        (void)tree.remove(bv(key16(1)));
      },
      "tree used while a guard holds one of its pages writable");
}

// One state is shared by both trees: a comes from get, b from an insert that replaced a value, r
// from insert_reserve.
TEST(Guards, TransactionCountsTheGuardsOfAllItsTrees) {
  TreeFixture fx;
  auto first = fx.tree(kU64Bytes);
  auto second = fx.tree(kKey16Bytes);
  ASSERT_TRUE(first.insert(bv(u64_bytes(1)), bv(Bytes(3, 'a'))));
  ASSERT_TRUE(second.insert(bv(key16(1)), bv(Bytes(3, 'b'))));
  {
    auto a = first.get(bv(u64_bytes(1)));
    auto b = second.insert(bv(key16(1)), bv(Bytes(3, 'c')));
    auto r = second.insert_reserve(bv(key16(2)), 4);
    EXPECT_EQ(fx.state->live_guards(), 3u);
    // Guards moved around are counted once.
    auto moved = std::move(**a);
    EXPECT_EQ(fx.state->live_guards(), 3u);
  }
  EXPECT_EQ(fx.state->live_guards(), 0u);
  // Read views of read transactions hand out guards no transaction counts.
  auto view = UntypedBtree::create(first.get_root(), kU64Bytes, PageHint::None, nullptr, fx.mem);
  auto g = view->get(bv(u64_bytes(1)));
  EXPECT_EQ(fx.state->live_guards(), 0u);
}

TEST(Guards, TypedValuesRefuseMalformedBytes) {
  TreeFixture fx;
  auto typed = fx.typed_tree<std::uint64_t, std::string_view>();
  // untyped() stores bytes the string_view type rejects; get still succeeds and only value()
  // reports the error.
  ASSERT_TRUE(typed.untyped().insert(bv(u64_bytes(1)), bv(Bytes{0xC3, 0x28})));  // not UTF-8
  ASSERT_TRUE(typed.insert(2, "fine"));
  auto bad = typed.get(1);
  ASSERT_TRUE(bad.has_value() && bad->has_value());
  EXPECT_EQ((*bad)->value().error(), StorageError::corrupted("Stored &str item of 2 bytes is malformed"));
  EXPECT_EQ(*(*typed.get(2))->value(), "fine");
}

TEST(Failures, AFailedChangeMarksTheTransactionFailed) {
  struct Case {
    const char* name;
    bool remove;
    bool fail_read;
  };
  // Each case injects a read failure or an allocation failure into an insert or a remove of key 7
  // in a committed tree.
  for (const auto& c : std::vector<Case>{{"insert, allocation fails", false, false},
                                         {"insert, read fails", false, true},
                                         {"remove, allocation fails", true, false},
                                         {"remove, read fails", true, true}}) {
    SCOPED_TRACE(c.name);
    TreeFixture fx;
    auto tree = fx.tree(kU64Bytes);
    // 30 values of 400 bytes span several pages; after the commit, a change has to allocate new
    // pages for the committed path it touches.
    for (std::uint64_t k = 0; k < 30; ++k) ASSERT_TRUE(tree.insert(bv(u64_bytes(k)), bv(Bytes(400, 'v'))));
    fx.commit({&tree});
    tree = fx.tree(kU64Bytes, tree.get_root());
    const auto before = tree.get_root();
    if (c.fail_read) {
      fx.mem->fail_nth_read(2);
    } else {
      fx.mem->fail_nth_allocation(1);
    }
    auto r = c.remove ? tree.remove(bv(u64_bytes(7))) : tree.insert(bv(u64_bytes(7)), bv(Bytes(400, 'w')));
    // The failure comes back as an Io error, the root header stays unchanged, and the shared state
    // records the transaction as failed.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<StorageError::Io>());
    EXPECT_EQ(tree.get_root(), before) << "the root header is left as it was";
    EXPECT_TRUE(fx.state->failed());
  }
}

TEST(ReservedInsert, IntoAnEmptyTreeWithSixteenByteKeys) {
  TreeFixture fx;
  auto tree = fx.tree(kKey16Bytes);
  // Into an empty tree the reservation makes a single root leaf; the value sits at offset 24,
  // after the 16-byte key.
  auto reserved = tree.insert_reserve(bv(key16(7)), 3202);
  ASSERT_TRUE(reserved.has_value());
  EXPECT_EQ(reserved->offset(), 24u) << "4 + 4 + 16";
  EXPECT_EQ(reserved->length(), 3202u);
  // Even if the store hands back a page with stale contents, the reserved bytes read as zeros.
  EXPECT_EQ(to_bytes(reserved->bytes()), Bytes(3202, 0)) << "zeros although the block was stale";
  EXPECT_EQ(tree.get_root()->length, 1u);
  EXPECT_EQ(tree.get_root()->checksum, PENDING_CHECKSUM);
}

TEST(ReservedInsert, WrittenBytesAreTheStoredValue) {
  TreeFixture fx;
  auto tree = fx.tree(kKey16Bytes);
  ASSERT_TRUE(tree.insert(bv(key16(1)), bv(Bytes(100, 'o'))));
  // id 1 replaces the existing 100-byte value of key 1 and the root stays a leaf; id 2 adds a
  // second value of 3202 bytes, and the root becomes a branch of two children separated by
  // key16(1).
  for (std::uint64_t id : {1, 2, 3}) {
    // Each value fills most of a page: the second one splits the root leaf.
    auto reserved = tree.insert_reserve(bv(key16(id)), 3202);
    ASSERT_TRUE(reserved.has_value());
    auto bytes = reserved->bytes_mut();
    // Only the front of the value is overwritten with the encoded one-page list; the rest stays
    // zero, so the value keeps its 3202 bytes.
    const auto list = PageList::encode(std::vector<PageNumber>{PageNumber(0, static_cast<std::uint32_t>(id), 0)});
    std::copy(list.begin(), list.end(), bytes.begin());
    // Assigning an error destroys the guard before the next tree call, which would otherwise die
    // as the GuardsDeath test shows.
    reserved = std::unexpected(StorageError::previous_io());  // releases the guard and its page
    if (id == 1) {
      EXPECT_EQ(tree.len(), 1u) << "the present key was replaced";
      EXPECT_EQ(page(fx, tree.get_root()->root).memory()[0], LEAF);
    }
    if (id == 2) {
      const BranchAccessor root(page(fx, tree.get_root()->root).memory(), 16);
      EXPECT_EQ(root.count_children(), 2u) << "the root split";
      EXPECT_EQ(to_bytes(*root.key(0)), key16(1));
    }
  }
  EXPECT_EQ(tree.len(), 3u);
  for (std::uint64_t id : {1, 2, 3}) {
    auto found = tree.get(bv(key16(id)));
    ASSERT_TRUE(found.has_value() && found->has_value());
    // The PageList decodes from the full 3202-byte value, trailing zeros included.
    const auto list = Value<PageList>::from_bytes((*found)->bytes());
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*found)->bytes().size(), 3202u);
    ASSERT_EQ(list->len(), 1u);
    EXPECT_EQ(list->get(0), PageNumber(0, static_cast<std::uint32_t>(id), 0));
  }
  fx.expect_accounting({&tree});
}

// A committed tree of three levels' worth of leaves; the key's path is then rewritten by an
// ordinary insert of a value of the same length, and its checksums computed.
struct InplaceTree {
  TreeFixture fx;
  UntypedBtreeMut tree = fx.tree(kU64Bytes);
  InplaceTree() {
    // 40 values of 900 bytes need several leaves under a branch root. After the commit, the
    // same-length insert of key 17 copies its path into this transaction, and finalizing computes
    // the checksums on it.
    for (std::uint64_t k = 0; k < 40; ++k) EXPECT_TRUE(tree.insert(bv(u64_bytes(k)), bv(Bytes(900, 'a'))));
    fx.commit({&tree});
    tree = fx.tree(kU64Bytes, tree.get_root());
    EXPECT_TRUE(tree.insert(bv(u64_bytes(17)), bv(Bytes(900, 'b'))));
    EXPECT_TRUE(tree.finalize_dirty_checksums().has_value());
  }
};

TEST(InplaceOverwrite, SameLengthChangesOnlyTheValueAndThePathsChecksums) {
  InplaceTree t;
  const BtreeHeader before = *t.tree.get_root();
  const BranchAccessor root_before(page(t.fx, before.root).memory(), 8);
  std::vector<Checksum128> slots;
  for (std::size_t i = 0; i < root_before.count_children(); ++i) slots.push_back(*root_before.child_checksum(i));
  // The first member of child_for_key's result is the index of the root's child on key 17's path.
  const std::size_t on_path = root_before.child_for_key(bv(u64_bytes(17)), &Key<std::uint64_t>::compare)->first;
  const auto freed_before = t.fx.freed_list();
  const auto tracked_before = t.fx.allocated->lock()->pages();
  t.fx.mem->reset_counters();

  // The overwrite reuses the path's pages: no allocation or free, same root page, header checksum
  // pending, and only the child slot on the path reset to pending.
  ASSERT_TRUE(t.tree.insert_inplace(bv(u64_bytes(17)), bv(Bytes(900, 'c'))));
  EXPECT_EQ(t.tree.get_root(), (BtreeHeader{before.root, PENDING_CHECKSUM, before.length}));
  EXPECT_EQ(t.fx.mem->counters().allocations, 0u);
  EXPECT_EQ(t.fx.mem->counters().frees, 0u);
  const BranchAccessor root_after(page(t.fx, before.root).memory(), 8);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(*root_after.child_checksum(i), i == on_path ? PENDING_CHECKSUM : slots[i]) << i;
  }
  EXPECT_EQ(to_bytes((*t.tree.get(bv(u64_bytes(17))))->bytes()), Bytes(900, 'c'));
  EXPECT_EQ(t.fx.freed_list(), freed_before);
  EXPECT_EQ(t.fx.allocated->lock()->pages(), tracked_before);
}

TEST(InplaceOverwrite, ShorterValueMovesLaterValuesDown) {
  InplaceTree t;
  const PageNumber leaf = *(*t.tree.get(bv(u64_bytes(17))))->page_number();
  // Bytes the leaf uses for its pairs before the overwrite.
  const std::size_t used = LeafAccessor(page(t.fx, leaf).memory(), 8, kVar).total_length();
  ASSERT_TRUE(t.tree.insert_inplace(bv(u64_bytes(17)), bv(Bytes(100, 'c'))));
  // Going from 900 to 100 bytes shrinks the leaf by 800; the full scan then checks that every
  // other value still reads correctly after the move.
  EXPECT_EQ(LeafAccessor(page(t.fx, leaf).memory(), 8, kVar).total_length(), used - 800);
  const auto pairs = scan(t.tree);
  EXPECT_EQ(pairs.size(), 40u);
  for (const auto& p : pairs) {
    const auto k = *Value<std::uint64_t>::from_bytes(bv(p.key));
    EXPECT_EQ(p.value, k == 17 ? Bytes(100, 'c') : Bytes(900, 'a')) << k;
  }
}

// The four fatal cases are an empty tree, an absent key 2, a value longer than the old one, and
// key 3, whose leaf the insert of key 17 did not rewrite and which is therefore still committed.
TEST(InplaceOverwriteDeath, BrokenPreconditionsAreFatal) {
  EXPECT_DEATH(
      {
        TreeFixture fx;
        auto tree = fx.tree(kU64Bytes);
        (void)tree.insert_inplace(bv(u64_bytes(1)), bv(Bytes(1, 'x')));
      },
      "Key not found \\(tree is empty\\)");
  EXPECT_DEATH(
      {
        TreeFixture fx;
        auto tree = fx.tree(kU64Bytes);
        (void)tree.insert(bv(u64_bytes(1)), bv(Bytes(5, 'x')));
        (void)tree.insert(bv(u64_bytes(3)), bv(Bytes(5, 'x')));
        (void)tree.insert_inplace(bv(u64_bytes(2)), bv(Bytes(1, 'x')));
      },
      "assertion failed: found");
  EXPECT_DEATH(
      {
        InplaceTree t;
        (void)t.tree.insert_inplace(bv(u64_bytes(17)), bv(Bytes(901, 'x')));
      },
      "assertion failed: value.len\\(\\) <= old_len");
  EXPECT_DEATH(
      {
        InplaceTree t;
        (void)t.tree.insert_inplace(bv(u64_bytes(3)), bv(Bytes(900, 'x')));
      },
      "assertion failed: self.mem.uncommitted\\(page.get_page_number\\(\\)\\)");
}

}  // namespace
}  // namespace pelm::test
