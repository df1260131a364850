// The key and value types of the engine's own tables: their bytes, order, widths and type names.
#include "record_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pelm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the encoding into an owned vector, so the result outlives the temporary that `as_bytes`
// returns and compares directly with `Bytes` literals.
template <class T>
Bytes encoded(const T& item) {
  const auto e = Value<T>::as_bytes(item);
  const ByteView view(e);
  return Bytes(view.begin(), view.end());
}
// A non-owning view over `b`, so the vector must outlive every use of the view.
ByteView bv(const Bytes& b) { return {b.data(), b.size()}; }

TEST(RecordTypes, LiteralBytes) {
  // Two little-endian 64-bit words, id first and then the page count 9, give 16 bytes. That
  // matches the fixed width of 16 asserted at the end of this file.
  EXPECT_EQ(encoded(TransactionIdWithPagination{0x0102030405060708, 9}),
            (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 9, 0, 0, 0, 0, 0, 0, 0}));
  // One tag byte, then a 4-byte little-endian region: tag 0 carries the region, and tags 1 and 2
  // carry a zero index.
  EXPECT_EQ(encoded(AllocatorStateKey::for_region(0x01020304)), (Bytes{0, 4, 3, 2, 1}));
  EXPECT_EQ(encoded(AllocatorStateKey::region_tracker()), (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(encoded(AllocatorStateKey::transaction_id()), (Bytes{2, 0, 0, 0, 0}));
  // 258 is 0x0102, so the little-endian bytes are 2, 1 followed by six zeros.
  EXPECT_EQ(encoded(SavepointId{258}), (Bytes{2, 1, 0, 0, 0, 0, 0, 0}));
  // Region 1, index 5, order 0 packs as 0x100005; order 2 sets bit 60.
  EXPECT_EQ(PageList::encode(std::vector<PageNumber>{PageNumber(1, 5, 0), PageNumber(0, 3, 2)}),
            (Bytes{2, 0, 0x05, 0x00, 0x10, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0x10}));
}

// Decoding checks both the length and the tag. A 16-byte key given 15 bytes fails, tag 3 fails,
// and a 5-byte allocator key given 4 bytes fails.
TEST(RecordTypes, DecodeRoundTripsAndRefusesMalformedBytes) {
  const auto key = Value<TransactionIdWithPagination>::from_bytes(bv(encoded(TransactionIdWithPagination{7, 3})));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (TransactionIdWithPagination{7, 3}));
  EXPECT_FALSE(Value<TransactionIdWithPagination>::from_bytes(bv(Bytes(15, 0))));

  const auto state = Value<AllocatorStateKey>::from_bytes(bv(Bytes{0, 9, 0, 0, 0}));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, AllocatorStateKey::for_region(9));
  EXPECT_FALSE(Value<AllocatorStateKey>::from_bytes(bv(Bytes{3, 0, 0, 0, 0}))) << "tag above 2";
  EXPECT_FALSE(Value<AllocatorStateKey>::from_bytes(bv(Bytes{0, 0, 0, 0}))) << "4 bytes";

  // The literal in the first test shows the list layout: a 2-byte little-endian count, then 8
  // bytes per page number.
  const Bytes list_bytes = PageList::encode(std::vector<PageNumber>{PageNumber(3, 4, 1)});
  const auto list = Value<PageList>::from_bytes(bv(list_bytes));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->len(), 1u);
  EXPECT_EQ(list->get(0), PageNumber(3, 4, 1));
  // A reserved value longer than its pages: the tail is not read.
  Bytes reserved = list_bytes;
  // This gives 2 + 8 × 100 = 802 bytes, room for 100 entries. The count still says 1, so only the
  // first entry is decoded, and the 0xEE filler is ignored.
  reserved.resize(2 + 8 * 100, 0xEE);
  ASSERT_TRUE(Value<PageList>::from_bytes(bv(reserved)));
  EXPECT_EQ(Value<PageList>::from_bytes(bv(reserved))->len(), 1u);
  // One byte cannot hold the 2-byte count.
  EXPECT_FALSE(Value<PageList>::from_bytes(bv(Bytes{1})));
  // A count of 2 needs 2 + 16 = 18 bytes, but only 10 are given.
  EXPECT_FALSE(Value<PageList>::from_bytes(bv(Bytes{2, 0, 1, 2, 3, 4, 5, 6, 7, 8}))) << "count past the end";
  // `capacity` inverts the layout: (802 − 2) / 8 = 100, (1602 − 2) / 8 = 200, and (3202 − 2) / 8 =
  // 400.
  EXPECT_EQ(PageList::capacity(802), 100u);
  EXPECT_EQ(PageList::capacity(1602), 200u);
  EXPECT_EQ(PageList::capacity(3202), 400u);
}

// The order is numeric, not bytewise. Little-endian 256 encodes as 00 01… and 1 as 01 00…, so a
// raw byte compare would put {0, 256} before {0, 1}. The id field dominates the page count.
TEST(RecordTypes, KeyOrder) {
  // Each list ascending.
  const std::vector<TransactionIdWithPagination> lists = {{0, 0},   {0, 1},   {0, 256},       {1, 0},
                                                          {255, 9}, {256, 0}, {1ull << 63, 0}};
  for (std::size_t i = 0; i + 1 < lists.size(); ++i) {
    EXPECT_EQ(Key<TransactionIdWithPagination>::compare(bv(encoded(lists[i])), bv(encoded(lists[i + 1]))),
              std::strong_ordering::less)
        << i;
  }
  // The tag is compared before the region, so even region 0xFFFFFFFF sorts below the
  // region-tracker and transaction-id keys.
  const std::vector<AllocatorStateKey> states = {
      AllocatorStateKey::for_region(0),    AllocatorStateKey::for_region(1),
      AllocatorStateKey::for_region(256),  AllocatorStateKey::for_region(0xFFFFFFFF),
      AllocatorStateKey::region_tracker(), AllocatorStateKey::transaction_id()};
  for (std::size_t i = 0; i + 1 < states.size(); ++i) {
    EXPECT_EQ(Key<AllocatorStateKey>::compare(bv(encoded(states[i])), bv(encoded(states[i + 1]))),
              std::strong_ordering::less)
        << i;
  }
  // Only region keys compare their index.
  EXPECT_EQ(Key<AllocatorStateKey>::compare(bv(Bytes{1, 5, 0, 0, 0}), bv(Bytes{1, 0, 0, 0, 0})),
            std::strong_ordering::equal);
  // Bytewise, 256 (00 01…) would sort before 255 (FF 00…). Expecting `less` shows that savepoint
  // ids compare as numbers.
  EXPECT_EQ(Key<SavepointId>::compare(bv(encoded(SavepointId{255})), bv(encoded(SavepointId{256}))),
            std::strong_ordering::less);
}

// The fixed widths equal the encoded lengths checked above (16, 5, 8). The two variable-length
// types report no width.
TEST(RecordTypes, WidthsAndTypeNames) {
  EXPECT_EQ(Value<TransactionIdWithPagination>::width(), Width(16));
  EXPECT_EQ(Value<AllocatorStateKey>::width(), Width(5));
  EXPECT_EQ(Value<SavepointId>::width(), Width(8));
  EXPECT_EQ(Value<PageList>::width(), std::nullopt);
  EXPECT_EQ(Value<SerializedSavepoint>::width(), std::nullopt);
  // Each name is the type's `pelm::`-qualified name, built through `TypeName::internal`.
  EXPECT_EQ(Value<TransactionIdWithPagination>::type_name(), TypeName::internal("pelm::TransactionIdWithPagination"));
  EXPECT_EQ(Value<AllocatorStateKey>::type_name(), TypeName::internal("pelm::AllocatorStateKey"));
  EXPECT_EQ(Value<SavepointId>::type_name(), TypeName::internal("pelm::SavepointId"));
  EXPECT_EQ(Value<PageList>::type_name(), TypeName::internal("pelm::PageList"));
  EXPECT_EQ(Value<SerializedSavepoint>::type_name(), TypeName::internal("pelm::SerializedSavepoint"));
}

}  // namespace
}  // namespace pelm
