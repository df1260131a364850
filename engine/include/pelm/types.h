#pragma once
// Stored key and value types: how an item is encoded on a page, how keys are ordered, and the
// persisted name under which a table records its types.
//
// A stored type T is described by two traits:
//   Value<T>: width() (fixed byte width, or none for variable-width items), from_bytes()
//             (decode a view of page bytes; none for malformed bytes), as_bytes() (encode; the
//             result converts to ByteView), type_name() (the persisted TypeName);
//   Key<T>:   compare(a, b) on encoded items, a total order; for every built-in key type equal
//             means byte-identical.
// Decoded text and byte items are views into the bytes they were decoded from: nothing is copied.
#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelm {

using ByteView = std::span<const std::uint8_t>;

// The fixed byte width of every item of a type, or none when items vary in length.
using Width = std::optional<std::uint32_t>;

enum class Classification : std::uint8_t { Internal = 1, UserDefined = 2 };

// The persisted identity of a key or value type. Two names are equal when both the
// classification and the name text are equal.
class TypeName {
 public:
  TypeName(Classification classification, std::string name) : classification_(classification), name_(std::move(name)) {}
  static TypeName internal(std::string_view name) { return {Classification::Internal, std::string(name)}; }

  Classification classification() const { return classification_; }
  const std::string& name() const { return name_; }

  // The classification byte (1 Internal, 2 UserDefined) followed by the name's UTF-8 bytes.
  std::vector<std::uint8_t> to_bytes() const;
  // None for an empty buffer, a classification byte other than 1 or 2, or a name that is not UTF-8.
  static std::optional<TypeName> from_bytes(ByteView bytes);

  // TypeName { classification: Internal, name: "u64" }
  std::string debug() const;
  // The same, one field per line, indented by four spaces.
  std::string debug_alternate() const;

  bool operator==(const TypeName&) const = default;

 private:
  Classification classification_;
  std::string name_;
};

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_utf8(ByteView bytes);

// The unit type "()": no bytes, every two items equal; a table keyed by it holds one entry.
struct Unit {
  auto operator<=>(const Unit&) const = default;
};

template <class T>
struct Value;
template <class T>
struct Key;

template <class T>
concept StoredValue = requires(ByteView bytes, const T& item) {
  { Value<T>::width() } -> std::same_as<Width>;
  { Value<T>::from_bytes(bytes) } -> std::same_as<std::optional<T>>;
  { Value<T>::type_name() } -> std::same_as<TypeName>;
  Value<T>::as_bytes(item);
};

template <class T>
concept StoredKey = StoredValue<T> && requires(ByteView a, ByteView b) {
  { Key<T>::compare(a, b) } -> std::same_as<std::strong_ordering>;
};

// Lexicographic order of unsigned bytes; on a common prefix the shorter is less.
inline std::strong_ordering compare_bytes(ByteView a, ByteView b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  if (common != 0) {
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

// Little-endian integer helpers for item codecs; the caller guarantees the length.
inline std::uint64_t load_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void store_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// "u64": 8 bytes little-endian, ordered as unsigned numbers.
template <>
struct Value<std::uint64_t> {
  static constexpr Width width() { return 8; }
  static std::optional<std::uint64_t> from_bytes(ByteView bytes) {
    if (bytes.size() != 8) return std::nullopt;
    return load_u64_le(bytes.data());
  }
  static std::array<std::uint8_t, 8> as_bytes(std::uint64_t v) {
    std::array<std::uint8_t, 8> out{};
    store_u64_le(out.data(), v);
    return out;
  }
  static TypeName type_name() { return TypeName::internal("u64"); }
};
template <>
struct Key<std::uint64_t> {
  // Fixed-width slots are always 8 bytes; a caller's key of another length orders by its bytes
  // so that nothing is read past it.
  static std::strong_ordering compare(ByteView a, ByteView b) {
    if (a.size() != 8 || b.size() != 8) return compare_bytes(a, b);
    return load_u64_le(a.data()) <=> load_u64_le(b.data());
  }
};

// "&str": the text's UTF-8 bytes without terminator or length. Keys sort in byte order, which for
// UTF-8 is code point order. Decoding refuses bytes that are not UTF-8.
template <>
struct Value<std::string_view> {
  static constexpr Width width() { return std::nullopt; }
  static std::optional<std::string_view> from_bytes(ByteView bytes) {
    if (!is_utf8(bytes)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  static ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  static TypeName type_name() { return TypeName::internal("&str"); }
};
template <>
struct Key<std::string_view> {
  static std::strong_ordering compare(ByteView a, ByteView b) { return compare_bytes(a, b); }
};

// "&[u8]": the bytes as they are.
template <>
struct Value<ByteView> {
  static constexpr Width width() { return std::nullopt; }
  static std::optional<ByteView> from_bytes(ByteView bytes) { return bytes; }
  static ByteView as_bytes(ByteView bytes) { return bytes; }
  static TypeName type_name() { return TypeName::internal("&[u8]"); }
};
template <>
struct Key<ByteView> {
  static std::strong_ordering compare(ByteView a, ByteView b) { return compare_bytes(a, b); }
};

// "()": zero bytes; every comparison is equal.
template <>
struct Value<Unit> {
  static constexpr Width width() { return 0; }
  static std::optional<Unit> from_bytes(ByteView) { return Unit{}; }
  static ByteView as_bytes(Unit) { return {}; }
  static TypeName type_name() { return TypeName::internal("()"); }
};
template <>
struct Key<Unit> {
  static std::strong_ordering compare(ByteView, ByteView) { return std::strong_ordering::equal; }
};

// The encoded bytes of one item as an owned vector (for callers that must keep them).
template <StoredValue T>
std::vector<std::uint8_t> encode_to_vector(const T& item) {
  const auto encoded = Value<T>::as_bytes(item);
  const ByteView view(encoded);
  return {view.begin(), view.end()};
}

}  // namespace pelm
