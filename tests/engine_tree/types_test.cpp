// Stored key and value types: encodings, order, type names.
#include "pelm/types.h"

#include "tree_store/page_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pelm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Wraps the vector's bytes as a ByteView built from its data pointer and size, so the vector must
// stay alive and unresized for as long as the view is used.
ByteView bv(const Bytes& b) { return {b.data(), b.size()}; }
// Encodes text through the same as_bytes the store uses for string items, so every comparison
// below runs on the stored encoding.
ByteView sv(std::string_view s) { return Value<std::string_view>::as_bytes(s); }

// Shorthand for Key<T>::compare on two encoded items; the tests match its result against the
// std::strong_ordering constants.
template <class T>
std::strong_ordering cmp(ByteView a, ByteView b) {
  return Key<T>::compare(a, b);
}

TEST(KeyOrder, TextSortsByUtf8Bytes) {
  // Each row: a < b.
  const std::vector<std::pair<std::string, std::string>> ascending = {
      {"ab", "abc"}, {"abc", "b"}, {"", "a"}, {"", "\x01"}, {"z", "\xC3\xA9" /* é */}, {"Z", "a"},
  };
  // Each pair is checked in both argument orders, so a compare that answers less both ways still
  // fails; e.g. "Z" before "a" holds because 0x5A < 0x61.
  for (const auto& [a, b] : ascending) {
    EXPECT_EQ(cmp<std::string_view>(sv(a), sv(b)), std::strong_ordering::less) << a << " < " << b;
    EXPECT_EQ(cmp<std::string_view>(sv(b), sv(a)), std::strong_ordering::greater) << b << " > " << a;
  }
  EXPECT_EQ(cmp<std::string_view>(sv("abc"), sv("abc")), std::strong_ordering::equal);
  EXPECT_EQ(cmp<std::string_view>(sv(""), sv("")), std::strong_ordering::equal);
}

TEST(KeyOrder, BytesAreUnsignedAndShorterPrefixFirst) {
  // Empty sorts first, a prefix sorts before its extension ({0x01} before {0x01, 0x00}), and 0x80
  // and 0xFF after 0x7F, which holds only if bytes compare as unsigned.
  const std::vector<Bytes> ascending = {{}, {0x01}, {0x01, 0x00}, {0x02}, {0x7F}, {0x80}, {0xFF}, {0xFF, 0x00}};
  // Only neighbours are compared, both ways; i + 1 < size stops one short of the end.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_EQ(cmp<ByteView>(bv(ascending[i]), bv(ascending[i + 1])), std::strong_ordering::less) << i;
    EXPECT_EQ(cmp<ByteView>(bv(ascending[i + 1]), bv(ascending[i])), std::strong_ordering::greater) << i;
  }
}

// The page searches compare byte-string keys inline, eight bytes as one word first; that order
// must be compare_bytes exactly, and only byte-string key types may take it.
TEST(KeyOrder, InlineByteOrderIsCompareBytes) {
  // Pairs sit around the eight-byte word: empty, length-only differences at zero and eight bytes,
  // a difference in the ninth byte, first versus last byte of a word, the sign bit, and a side one
  // byte short of a word.
  const std::vector<std::pair<Bytes, Bytes>> pairs = {
      {{}, {}},
      {{}, {0x00}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8, 0}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 8}},
      {{0x00, 0, 0, 0, 0, 0, 0, 0xFF}, {0x01, 0, 0, 0, 0, 0, 0, 0x00}},  // the first byte decides
      {{0, 0, 0, 0, 0, 0, 0, 0x7F}, {0, 0, 0, 0, 0, 0, 0, 0x80}},        // unsigned, in the last byte
      {{0x80, 0, 0, 0, 0, 0, 0, 0}, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{9, 9, 9, 9, 9, 9, 9}, {9, 9, 9, 9, 9, 9, 9, 9}},  // one side shorter than a word
  };
  // Both argument orders go through compare_bytes_inline and must give the same result as
  // compare_bytes.
  const auto check = [](const Bytes& a, const Bytes& b) {
    EXPECT_EQ(compare_bytes_inline(bv(a), bv(b)), compare_bytes(bv(a), bv(b)));
    EXPECT_EQ(compare_bytes_inline(bv(b), bv(a)), compare_bytes(bv(b), bv(a)));
  };
  for (const auto& [a, b] : pairs) check(a, b);
  // The fixed seed makes the 5000 random pairs the same on every run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  // Five byte values including zero and both sides of the sign bit keep random pairs sharing long
  // prefixes; lengths 0 to 17 from rng() % 18 cover empty, under one word, exactly one word and
  // past two words.
  const std::uint8_t alphabet[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  for (int i = 0; i < 5000; ++i) {
    Bytes a(rng() % 18);
    Bytes b(rng() % 18);
    for (auto& byte : a) byte = alphabet[rng() % 5];
    for (auto& byte : b) byte = alphabet[rng() % 5];
    check(a, b);
  }

  // is_byte_order takes the compare function itself and is expected true only for the byte-string
  // and text key types.
  EXPECT_TRUE(is_byte_order(&Key<ByteView>::compare));
  EXPECT_TRUE(is_byte_order(&Key<std::string_view>::compare));
  EXPECT_FALSE(is_byte_order(&Key<std::uint64_t>::compare));
  EXPECT_FALSE(is_byte_order(&Key<Unit>::compare));
}

TEST(KeyOrder, U64IsUnsignedLittleEndian) {
  // One encodes as 0x01 followed by seven zeros: least significant byte first.
  const auto one = Value<std::uint64_t>::as_bytes(1);
  EXPECT_EQ(Bytes(one.begin(), one.end()), (Bytes{0x01, 0, 0, 0, 0, 0, 0, 0}));
  // (1 << 63) - 1 next to 1 << 63 fails if the compare treats the top bit as a sign; ~0ull is the
  // largest value.
  const std::vector<std::uint64_t> ascending = {0, 1, 255, 256, (1ull << 63) - 1, 1ull << 63, ~0ull};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = Value<std::uint64_t>::as_bytes(ascending[i]);
    const auto b = Value<std::uint64_t>::as_bytes(ascending[i + 1]);
    EXPECT_EQ(cmp<std::uint64_t>(a, b), std::strong_ordering::less) << ascending[i];
    EXPECT_EQ(cmp<std::uint64_t>(b, a), std::strong_ordering::greater) << ascending[i];
    // Each encoded value must also decode back to the same number.
    EXPECT_EQ(Value<std::uint64_t>::from_bytes(a), ascending[i]);
  }
}

TEST(KeyOrder, UnitIsAlwaysEqual) {
  const Bytes x{1, 2};
  // Unit compares equal whatever bytes it is given, encodes to nothing and has width zero.
  EXPECT_EQ(cmp<Unit>({}, {}), std::strong_ordering::equal);
  EXPECT_EQ(cmp<Unit>(bv(x), {}), std::strong_ordering::equal);
  EXPECT_TRUE(Value<Unit>::as_bytes(Unit{}).empty());
  EXPECT_EQ(Value<Unit>::width(), Width(0));
}

TEST(ValueDecode, RefusesMalformedItems) {
  // u64 decoding refuses seven and nine bytes, taking exactly eight.
  EXPECT_FALSE(Value<std::uint64_t>::from_bytes(bv(Bytes(7, 0))).has_value());
  EXPECT_FALSE(Value<std::uint64_t>::from_bytes(bv(Bytes(9, 0))).has_value());
  // Text decoding refuses bytes that are not well-formed UTF-8, here a lone two-byte lead, and
  // accepts a well-formed multibyte string.
  EXPECT_FALSE(Value<std::string_view>::from_bytes(bv(Bytes{0xC3})).has_value());
  EXPECT_EQ(Value<std::string_view>::from_bytes(sv("h\xC3\xA9")), std::string_view("h\xC3\xA9"));
  const Bytes raw{0xFF, 0x00};
  const auto decoded = Value<ByteView>::from_bytes(bv(raw));
  ASSERT_TRUE(decoded.has_value());
  // The decoded view's data pointer equals raw's, so the decoded item points into the source
  // buffer.
  EXPECT_EQ(decoded->data(), raw.data()) << "byte items are views, not copies";
}

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
  struct Case {
    Bytes bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{'a', 'b'}, true},
      {{0xC3, 0xA9}, true},               // é
      {{0xE2, 0x82, 0xAC}, true},         // €
      {{0xF0, 0x9F, 0x98, 0x80}, true},   // U+1F600
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},   // U+10FFFF
      {{0xC3}, false},                    // truncated
      {{0xC0, 0x80}, false},              // overlong NUL
      {{0xE0, 0x80, 0x80}, false},        // overlong
      {{0xED, 0xA0, 0x80}, false},        // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0x80}, false},                    // lone continuation
      {{0xE2, 0x28, 0xA1}, false},        // bad continuation
      {{0xFF}, false},
  };
  // PrintToString puts the failing byte sequence into the message.
  for (const auto& c : cases) EXPECT_EQ(is_utf8(bv(c.bytes)), c.valid) << testing::PrintToString(c.bytes);
}

TEST(TypeNameBytes, EncodesClassificationThenName) {
  // to_bytes writes one classification byte, 0x01 for internal and 0x02 for user-defined, then the
  // name's bytes.
  EXPECT_EQ(TypeName::internal("u64").to_bytes(), (Bytes{0x01, 'u', '6', '4'}));
  EXPECT_EQ(TypeName(Classification::UserDefined, "x").to_bytes(), (Bytes{0x02, 'x'}));
  // Each built-in type name and a user-defined name with "::" must survive to_bytes and from_bytes
  // unchanged.
  for (const auto& name :
       {Value<std::uint64_t>::type_name(), Value<std::string_view>::type_name(), Value<ByteView>::type_name(),
        Value<Unit>::type_name(), TypeName(Classification::UserDefined, "my::T")}) {
    const auto bytes = name.to_bytes();
    EXPECT_EQ(TypeName::from_bytes(bv(bytes)), name) << name.name();
  }
}

TEST(TypeNameBytes, RefusesMalformedBuffers) {
  // Refused: an empty buffer with no classification byte, classification bytes 0x00 and 0x03, and
  // a name that is not UTF-8.
  const std::vector<Bytes> refused = {{}, {0x00, 'u'}, {0x03, 'u'}, {0x01, 0xC3}};
  for (const auto& bytes : refused) {
    EXPECT_FALSE(TypeName::from_bytes(bv(bytes)).has_value()) << testing::PrintToString(bytes);
  }
  // A lone classification byte decodes to an internal name with no characters.
  EXPECT_EQ(TypeName::from_bytes(bv(Bytes{0x01})), TypeName::internal("")) << "an empty name is a name";
}

TEST(TypeNameBytes, BuiltInNamesAndEquality) {
  EXPECT_EQ(Value<std::uint64_t>::type_name().name(), "u64");
  EXPECT_EQ(Value<std::string_view>::type_name().name(), "&str");
  EXPECT_EQ(Value<ByteView>::type_name().name(), "&[u8]");
  EXPECT_EQ(Value<Unit>::type_name().name(), "()");
  // Equality compares the classification as well as the name.
  EXPECT_NE(TypeName::internal("x"), TypeName(Classification::UserDefined, "x"));
}

TEST(TypeNameDebug, CompactAndAlternateForms) {
  EXPECT_EQ(TypeName::internal("&str").debug(), R"(TypeName { classification: Internal, name: "&str" })");
  // debug escapes a quote and a backslash inside the name; debug_alternate spreads the fields over
  // lines with four-space indent and trailing commas.
  EXPECT_EQ(TypeName(Classification::UserDefined, "a\"b\\").debug(),
            R"(TypeName { classification: UserDefined, name: "a\"b\\" })");
  EXPECT_EQ(TypeName::internal("u64").debug_alternate(),
            "TypeName {\n    classification: Internal,\n    name: \"u64\",\n}");
}

}  // namespace
}  // namespace pelm
