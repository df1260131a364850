// Access guards: the handles through which stored keys and values are handed out without copies.
//
// A guard keeps alive the storage that holds its bytes, in one of four forms (EitherPage):
//   ReadOnly      a shared read-only page (lookups, ranges, a replaced page left for the commit)
//   Writable      a writable leaf, for a pair removed in place: the pair leaves the page only
//                 when the guard is dropped
//   Owned         a copy (the old value of a pair overwritten in place)
//   SharedMemory  the bytes of a page that was just freed
// Guards are move-only. A Writable guard holds its leaf exclusively: until it is dropped its tree
// must not be read or changed (the tree enforces this).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "page_store/page.h"
#include "pelm/error.h"
#include "tree_store/page_layout.h"
#include "tree_store/tree_transaction_state.h"

namespace pelm {

enum class EitherPageKind : std::uint8_t { ReadOnly = 0, Writable = 1, Owned = 2, SharedMemory = 3 };

class RawAccessGuard {
 public:
  static RawAccessGuard read_only(PageRef page, ByteRange range);
  static RawAccessGuard owned(std::vector<std::uint8_t> bytes);
  static RawAccessGuard shared_memory(PageRef freed_page, ByteRange range);
  // Dropping the guard removes pair `position` from the writable leaf.
  static RawAccessGuard remove_on_drop(PageMut page, ByteRange range, std::size_t position, Width key_width,
                                       Width value_width);

  RawAccessGuard(RawAccessGuard&& other) noexcept;
  RawAccessGuard& operator=(RawAccessGuard&& other) noexcept;
  RawAccessGuard(const RawAccessGuard&) = delete;
  RawAccessGuard& operator=(const RawAccessGuard&) = delete;
  ~RawAccessGuard();

  ByteView bytes() const;
  EitherPageKind kind() const;
  bool removes_on_drop() const { return removal_.has_value(); }
  // The page the bytes lie in, for the page forms.
  std::optional<PageNumber> page_number() const;

  // Counts this guard in `count` until it is dropped (up to kMaxRegistrations counts).
  void register_in(std::shared_ptr<GuardCount> count);

 private:
  struct SharedMemory {
    PageRef page;
  };
  struct Removal {
    std::size_t position;
    Width key_width;
    Width value_width;
  };
  using Storage = std::variant<PageRef, PageMut, std::vector<std::uint8_t>, SharedMemory>;

  RawAccessGuard(Storage storage, ByteRange range, std::optional<Removal> removal);
  ByteView memory() const;
  void release() noexcept;

  // Declared first so that they are released last, after the storage.
  GuardRegistrations registrations_;
  std::optional<Storage> storage_;
  ByteRange range_;
  std::optional<Removal> removal_;
};

// A guard over one stored item of type V.
template <StoredValue V>
class AccessGuard {
 public:
  explicit AccessGuard(RawAccessGuard raw) : raw_(std::move(raw)) {}

  // The decoded item (a view into the guarded bytes for text and byte types); Corrupted when the
  // bytes are not a valid item of V.
  StorageResult<V> value() const {
    auto decoded = Value<V>::from_bytes(raw_.bytes());
    if (!decoded) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Stored {} item of {} bytes is malformed", Value<V>::type_name().name(), raw_.bytes().size())));
    }
    return std::move(*decoded);
  }
  ByteView bytes() const { return raw_.bytes(); }
  const RawAccessGuard& raw() const { return raw_; }
  RawAccessGuard& raw() { return raw_; }

 private:
  RawAccessGuard raw_;
};

// A writable view of one value's bytes inside a writable leaf (a reserved insert). The tree that
// made it must not be used until it is released; releasing it hands the page back with every
// change written through it.
class WritableValueGuard {
 public:
  WritableValueGuard(PageMut page, std::size_t offset, std::size_t length);

  MutableByteView bytes_mut();
  ByteView bytes() const;
  PageNumber page_number() const { return page_.page_number(); }
  std::size_t offset() const { return offset_; }
  std::size_t length() const { return length_; }

  void register_in(std::shared_ptr<GuardCount> count) { registrations_.add(std::move(count)); }

 private:
  GuardRegistrations registrations_;
  PageMut page_;
  std::size_t offset_;
  std::size_t length_;
};

}  // namespace pelm
