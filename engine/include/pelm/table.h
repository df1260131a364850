// Typed tables: named B-trees of one database file whose keys and values have fixed stored types
// (pelm/types.h: std::uint64_t "u64", std::string_view "&str", ByteView "&[u8]", Unit "()").
//
//   Table<K, V>          a writable table of one write transaction
//   ReadOnlyTable<K, V>  a table of a read transaction: the snapshot the transaction started on
//   TableRange<K, V>     the entries of a table in ascending key order
//
// Every read hands out owned copies (Owned<T>: std::uint64_t, std::string, std::vector<uint8_t>),
// and every change answers with a boolean, so no view into a page ever outlives its table.
//
// Rules (checked at run time; breaking one is a fatal assertion, like any broken invariant):
//   - a writable table is not changed while a TableRange over it is alive;
//   - a table is used only while its transaction is running: commit, abort and the transaction's
//     destruction close every table still open (commit keeps what was written through it) and
//     later calls on such a handle are fatal.
// A table handle, like its transaction, is used by one thread at a time. A read-only table keeps
// its snapshot registered until it is destroyed, even after its transaction is gone; a writable
// table keeps the writer slot taken until it is destroyed.
#pragma once

#include <compare>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelm/error.h"
#include "pelm/function_ref.h"
#include "pelm/types.h"

namespace pelm {

// The largest value, and separately the largest key, that an insert accepts: 3 GiB.
inline constexpr std::uint64_t VALUE_LENGTH_LIMIT = 0xC0000000;
// The largest key length plus value length that an insert accepts: 3.75 GiB.
inline constexpr std::uint64_t PAIR_LENGTH_LIMIT = 0xF0000000;

// An owned copy of a stored item.
template <class T>
struct Owned;
template <>
struct Owned<std::uint64_t> {
  using type = std::uint64_t;
  static type from(std::uint64_t v) { return v; }
};
template <>
struct Owned<std::string_view> {
  using type = std::string;
  static type from(std::string_view v) { return std::string(v); }
};
template <>
struct Owned<ByteView> {
  using type = std::vector<std::uint8_t>;
  static type from(ByteView v) { return type(v.begin(), v.end()); }
};
template <>
struct Owned<Unit> {
  using type = Unit;
  static type from(Unit v) { return v; }
};
template <class T>
using owned_t = typename Owned<T>::type;

// A table's name and types in one constant, e.g.
//   constexpr pelm::TableDefinition<std::string_view, std::string_view> kDocs("docs");
template <StoredKey K, StoredValue V>
struct TableDefinition {
  constexpr explicit TableDefinition(std::string_view table_name) : name(table_name) {}
  std::string_view name;
};

// Checks one entry's encoded lengths against the limits, in this order: the value, the key, the
// two together. The error carries the length that failed.
StorageResult<void> check_entry_size(std::uint64_t key_length, std::uint64_t value_length);

namespace detail {

class WriteTableCore;
class ReadTableCore;
class RangeCore;
struct Access;

// What a table records of its key and value types, and what an open checks a stored table against.
struct TableTypes {
  TypeName key_type;
  Width key_width;
  TypeName value_type;
  Width value_width;
  std::strong_ordering (*key_compare)(ByteView, ByteView);

  template <StoredKey K, StoredValue V>
  static TableTypes of() {
    return TableTypes{Value<K>::type_name(), Value<K>::width(), Value<V>::type_name(), Value<V>::width(),
                      &Key<K>::compare};
  }
};

// The error of stored bytes that are not a valid item of their type (only a damaged file holds them).
StorageError malformed_item(const TypeName& type, std::size_t length);

template <StoredValue T>
StorageResult<owned_t<T>> decode_owned(ByteView bytes) {
  auto decoded = Value<T>::from_bytes(bytes);
  if (!decoded) return std::unexpected(malformed_item(Value<T>::type_name(), bytes.size()));
  return Owned<T>::from(*decoded);
}

// Decodes into an existing owned item, reusing its buffer where it has one.
template <StoredValue T>
StorageResult<void> assign_owned(owned_t<T>& target, ByteView bytes) {
  auto decoded = Value<T>::from_bytes(bytes);
  if (!decoded) return std::unexpected(malformed_item(Value<T>::type_name(), bytes.size()));
  if constexpr (std::is_same_v<owned_t<T>, std::vector<std::uint8_t>>) {
    // Same-length items (the usual case in a scan) cost one copy and no allocation.
    target.resize(decoded->size());
    if (!decoded->empty()) std::memcpy(target.data(), decoded->data(), decoded->size());
  } else if constexpr (std::is_same_v<owned_t<T>, std::string>) {
    target.assign(decoded->data(), decoded->size());
  } else {
    target = Owned<T>::from(*decoded);
  }
  return {};
}

// The untyped cores behind the typed handles; they work on encoded bytes.
class RawRange {
 public:
  explicit RawRange(std::unique_ptr<RangeCore> core);
  RawRange(RawRange&&) noexcept;
  RawRange& operator=(RawRange&&) noexcept;
  ~RawRange();
  // None at the end; an error once (the range then ends); otherwise the next entry's bytes go to
  // `entry`.
  std::optional<StorageResult<void>> next(FunctionRef<void(ByteView, ByteView)> entry);

 private:
  std::unique_ptr<RangeCore> core_;
};

class RawWriteTable {
 public:
  explicit RawWriteTable(std::unique_ptr<WriteTableCore> core);
  RawWriteTable(RawWriteTable&&) noexcept;
  RawWriteTable& operator=(RawWriteTable&&) noexcept;
  ~RawWriteTable();

  StorageResult<bool> insert(ByteView key, ByteView value);
  StorageResult<bool> remove(ByteView key);
  StorageResult<bool> get(ByteView key, FunctionRef<void(ByteView)> found) const;
  StorageResult<RawRange> iter() const;
  std::uint64_t len() const;
  const std::string& name() const;

 private:
  friend struct Access;
  std::unique_ptr<WriteTableCore> core_;
};

class RawReadTable {
 public:
  explicit RawReadTable(std::unique_ptr<ReadTableCore> core);
  RawReadTable(RawReadTable&&) noexcept;
  RawReadTable& operator=(RawReadTable&&) noexcept;
  ~RawReadTable();

  StorageResult<bool> get(ByteView key, FunctionRef<void(ByteView)> found) const;
  StorageResult<RawRange> iter() const;
  std::uint64_t len() const;
  const std::string& name() const;

 private:
  std::unique_ptr<ReadTableCore> core_;
};

template <StoredValue V, class Raw, class K>
StorageResult<std::optional<owned_t<V>>> typed_get(const Raw& raw, const K& key) {
  const auto encoded = Value<K>::as_bytes(key);
  std::optional<StorageResult<owned_t<V>>> decoded;
  auto found = raw.get(ByteView(encoded), [&](ByteView bytes) { decoded.emplace(decode_owned<V>(bytes)); });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!decoded) return std::nullopt;
  if (!*decoded) return std::unexpected(std::move(decoded->error()));
  return std::move(**decoded);
}

}  // namespace detail

template <StoredKey K, StoredValue V>
class TableRange {
 public:
  using Entry = std::pair<owned_t<K>, owned_t<V>>;

  explicit TableRange(detail::RawRange raw) : raw_(std::move(raw)) {}

  // The next entry in ascending key order; none at the end; an error once, after which the range
  // ends.
  std::optional<StorageResult<Entry>> next() {
    std::optional<StorageResult<Entry>> out;
    auto step = raw_.next([&](ByteView key, ByteView value) {
      auto k = detail::decode_owned<K>(key);
      if (!k) {
        out.emplace(std::unexpected(std::move(k.error())));
        return;
      }
      auto v = detail::decode_owned<V>(value);
      if (!v) {
        out.emplace(std::unexpected(std::move(v.error())));
        return;
      }
      out.emplace(Entry(std::move(*k), std::move(*v)));
    });
    if (!step) return std::nullopt;
    if (!*step) return StorageResult<Entry>(std::unexpected(std::move(step->error())));
    return out;
  }

  // for (StorageResult<Entry>& item : range) { ... }
  class iterator {
   public:
    using value_type = StorageResult<Entry>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(TableRange* range) : range_(range) { ++*this; }
    value_type& operator*() const { return *current_; }
    iterator& operator++() {
      range_->advance(current_);
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.current_.has_value(); }

   private:
    TableRange* range_ = nullptr;
    mutable std::optional<StorageResult<Entry>> current_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  // next() into `slot`; an entry already there has its key and value buffers reused, so that a
  // loop over the range does not allocate per entry.
  void advance(std::optional<StorageResult<Entry>>& slot) {
    if (!slot || !slot->has_value()) {
      slot = next();
      return;
    }
    Entry& entry = **slot;
    std::optional<StorageError> failure;
    auto step = raw_.next([&](ByteView key, ByteView value) {
      if (auto k = detail::assign_owned<K>(entry.first, key); !k) {
        failure.emplace(std::move(k.error()));
        return;
      }
      if (auto v = detail::assign_owned<V>(entry.second, value); !v) failure.emplace(std::move(v.error()));
    });
    if (!step) {
      slot.reset();
    } else if (!*step) {
      slot.emplace(std::unexpected(std::move(step->error())));
    } else if (failure) {
      slot.emplace(std::unexpected(std::move(*failure)));
    }
  }

  detail::RawRange raw_;
};

template <StoredKey K, StoredValue V>
class Table {
 public:
  explicit Table(detail::RawWriteTable raw) : raw_(std::move(raw)) {}

  // Inserts or replaces; true when the key held a value before. Entries above the size limits are
  // refused with StorageError::ValueTooLarge before anything is touched.
  StorageResult<bool> insert(const K& key, const V& value) {
    const auto k = Value<K>::as_bytes(key);
    const auto v = Value<V>::as_bytes(value);
    return raw_.insert(ByteView(k), ByteView(v));
  }
  // True when the key was present.
  StorageResult<bool> remove(const K& key) {
    const auto k = Value<K>::as_bytes(key);
    return raw_.remove(ByteView(k));
  }
  StorageResult<std::optional<owned_t<V>>> get(const K& key) const { return detail::typed_get<V>(raw_, key); }
  // Every entry in ascending key order. The table must not change while the range is alive.
  StorageResult<TableRange<K, V>> iter() const {
    auto raw = raw_.iter();
    if (!raw) return std::unexpected(std::move(raw.error()));
    return TableRange<K, V>(std::move(*raw));
  }
  // The entry count, kept in the table's root: reads no page.
  std::uint64_t len() const { return raw_.len(); }
  bool is_empty() const { return len() == 0; }
  const std::string& name() const { return raw_.name(); }

 private:
  friend struct detail::Access;
  detail::RawWriteTable raw_;
};

template <StoredKey K, StoredValue V>
class ReadOnlyTable {
 public:
  explicit ReadOnlyTable(detail::RawReadTable raw) : raw_(std::move(raw)) {}

  StorageResult<std::optional<owned_t<V>>> get(const K& key) const { return detail::typed_get<V>(raw_, key); }
  StorageResult<TableRange<K, V>> iter() const {
    auto raw = raw_.iter();
    if (!raw) return std::unexpected(std::move(raw.error()));
    return TableRange<K, V>(std::move(*raw));
  }
  std::uint64_t len() const { return raw_.len(); }
  bool is_empty() const { return len() == 0; }
  const std::string& name() const { return raw_.name(); }

 private:
  detail::RawReadTable raw_;
};

}  // namespace pelm
