// The engine's five error kinds. Every failure of the engine reaches its caller as one of these
// values; a broken internal invariant is a fatal assertion instead and never becomes an error.
//
// Each kind is a tagged variant with a fixed English display text per variant (`to_string`, or
// `{}` through fmt) and a structured debug form (`debug_string`, also used by operator<<).
// None has an underlying cause: in a chain of causes an engine error is always the last link.
// Error values are plain data and may be moved between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace pelm {

namespace detail {
template <class T, class V>
struct is_alternative : std::false_type {};
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
template <class T, class V>
inline constexpr bool is_alternative_v = is_alternative<T, V>::value;
}  // namespace detail

// A position in the system's own source code: file:line:column. The file name points at
// constant data, so copying a location never copies text.
struct SourceLocation {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static constexpr SourceLocation current(std::source_location loc = std::source_location::current()) noexcept {
    return SourceLocation{loc.file_name(), loc.line(), loc.column()};
  }

  std::string to_string() const;
  friend bool operator==(const SourceLocation& a, const SourceLocation& b) noexcept;
};

// An operating-system I/O error, or an I/O error without an error code that carries a kind and
// a text of its own (a short read, a zero-length write, invalid data or input).
class IoError {
 public:
  enum class Kind : std::uint8_t { Os, UnexpectedEof, WriteZero, InvalidData, InvalidInput, Other };

  static IoError from_errno(int code);
  static IoError unexpected_eof();  // "failed to fill whole buffer"
  static IoError write_zero();      // "failed to write whole buffer"
  static IoError invalid_data();    // "invalid data"
  static IoError invalid_input();   // "invalid input"
  static IoError other(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The errno of an operating-system error; none for errors without a code.
  std::optional<int> raw_os_error() const noexcept;
  // "{system message} (os error {code})", or the error's own text.
  std::string to_string() const;
  std::string debug_string() const;
  friend bool operator==(const IoError& a, const IoError& b) noexcept = default;

 private:
  IoError(Kind kind, int code, std::string message) : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int code_;
  std::string message_;
};

class StorageError {
 public:
  struct Corrupted {
    std::string message;
    friend bool operator==(const Corrupted&, const Corrupted&) = default;
  };
  struct ValueTooLarge {
    std::uint64_t length;
    friend bool operator==(const ValueTooLarge&, const ValueTooLarge&) = default;
  };
  struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct PreviousIo {
    friend bool operator==(const PreviousIo&, const PreviousIo&) = default;
  };
  struct LockPoisoned {
    SourceLocation location;
    friend bool operator==(const LockPoisoned&, const LockPoisoned&) = default;
  };
  using Variant = std::variant<Corrupted, ValueTooLarge, Io, PreviousIo, LockPoisoned>;

  // The largest value an insert accepts, in GiB, as the ValueTooLarge text names it.
  static constexpr std::uint64_t kMaxValueGiB = 3;

  template <class T>
  requires detail::is_alternative_v<std::remove_cvref_t<T>, Variant> StorageError(T&& alternative)
      : variant_(std::forward<T>(alternative)) {}  // NOLINT: implicit

  static StorageError corrupted(std::string message) { return Corrupted{std::move(message)}; }
  static StorageError value_too_large(std::uint64_t length) { return ValueTooLarge{length}; }
  static StorageError io(IoError error) { return Io{std::move(error)}; }
  static StorageError previous_io() { return PreviousIo{}; }
  static StorageError lock_poisoned(SourceLocation location = SourceLocation::current()) {
    return LockPoisoned{location};
  }

  const Variant& variant() const noexcept { return variant_; }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(variant_);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&variant_);
  }

  std::string to_string() const;
  std::string debug_string() const;
  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  Variant variant_;
};

class DatabaseError {
 public:
  struct DatabaseAlreadyOpen {
    friend bool operator==(const DatabaseAlreadyOpen&, const DatabaseAlreadyOpen&) = default;
  };
  struct RepairAborted {
    friend bool operator==(const RepairAborted&, const RepairAborted&) = default;
  };
  struct UpgradeRequired {
    std::uint8_t found;
    friend bool operator==(const UpgradeRequired&, const UpgradeRequired&) = default;
  };
  struct Storage {
    StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  using Variant = std::variant<DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, Storage>;

  // The file format version this engine reads, as UpgradeRequired names it.
  static constexpr std::uint8_t kExpectedFormatVersion = 2;

  template <class T>
  requires detail::is_alternative_v<std::remove_cvref_t<T>, Variant> DatabaseError(T&& alternative)
      : variant_(std::forward<T>(alternative)) {}                             // NOLINT: implicit
  DatabaseError(StorageError error) : variant_(Storage{std::move(error)}) {}  // NOLINT: implicit

  const Variant& variant() const noexcept { return variant_; }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(variant_);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&variant_);
  }

  std::string to_string() const;
  std::string debug_string() const;
  friend bool operator==(const DatabaseError&, const DatabaseError&) = default;

 private:
  Variant variant_;
};

class ReadTransaction;

class TransactionError {
 public:
  struct Storage {
    StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  // The read transaction is handed back to the caller.
  struct ReadTransactionStillInUse {
    std::shared_ptr<ReadTransaction> transaction;
    friend bool operator==(const ReadTransactionStillInUse&, const ReadTransactionStillInUse&) = default;
  };
  using Variant = std::variant<Storage, ReadTransactionStillInUse>;

  template <class T>
  requires detail::is_alternative_v<std::remove_cvref_t<T>, Variant> TransactionError(T&& alternative)
      : variant_(std::forward<T>(alternative)) {}                                // NOLINT
  TransactionError(StorageError error) : variant_(Storage{std::move(error)}) {}  // NOLINT

  const Variant& variant() const noexcept { return variant_; }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(variant_);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&variant_);
  }

  // Storage(e) gives e. Only for callers that can fail with storage errors alone:
  // ReadTransactionStillInUse is a fatal assertion.
  StorageError into_storage_error() &&;

  std::string to_string() const;
  std::string debug_string() const;
  friend bool operator==(const TransactionError&, const TransactionError&) = default;

 private:
  Variant variant_;
};

class CommitError {
 public:
  struct Storage {
    StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  using Variant = std::variant<Storage>;

  CommitError(Storage storage) : variant_(std::move(storage)) {}            // NOLINT: implicit
  CommitError(StorageError error) : variant_(Storage{std::move(error)}) {}  // NOLINT: implicit

  const Variant& variant() const noexcept { return variant_; }
  const StorageError& storage_error() const noexcept { return std::get<Storage>(variant_).error; }

  std::string to_string() const;
  std::string debug_string() const;
  friend bool operator==(const CommitError&, const CommitError&) = default;

 private:
  Variant variant_;
};

// Type names are held as their name text, so this header does not depend on the tree layer.
class TableError {
 public:
  struct TableTypeMismatch {
    std::string table;
    std::string key;    // name of the stored key type
    std::string value;  // name of the stored value type
    friend bool operator==(const TableTypeMismatch&, const TableTypeMismatch&) = default;
  };
  struct TableIsMultimap {
    std::string table;
    friend bool operator==(const TableIsMultimap&, const TableIsMultimap&) = default;
  };
  struct TableIsNotMultimap {
    std::string table;
    friend bool operator==(const TableIsNotMultimap&, const TableIsNotMultimap&) = default;
  };
  struct TypeDefinitionChanged {
    std::string name;  // the type's name
    std::uint64_t alignment;
    std::optional<std::uint64_t> width;
    friend bool operator==(const TypeDefinitionChanged&, const TypeDefinitionChanged&) = default;
  };
  struct TableDoesNotExist {
    std::string table;
    friend bool operator==(const TableDoesNotExist&, const TableDoesNotExist&) = default;
  };
  struct TableExists {
    std::string table;
    friend bool operator==(const TableExists&, const TableExists&) = default;
  };
  // location: where the calling code first opened the table in the same transaction.
  struct TableAlreadyOpen {
    std::string table;
    SourceLocation location;
    friend bool operator==(const TableAlreadyOpen&, const TableAlreadyOpen&) = default;
  };
  struct Storage {
    StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  using Variant = std::variant<TableTypeMismatch, TableIsMultimap, TableIsNotMultimap, TypeDefinitionChanged,
                               TableDoesNotExist, TableExists, TableAlreadyOpen, Storage>;

  template <class T>
  requires detail::is_alternative_v<std::remove_cvref_t<T>, Variant> TableError(T&& alternative)
      : variant_(std::forward<T>(alternative)) {}                          // NOLINT: implicit
  TableError(StorageError error) : variant_(Storage{std::move(error)}) {}  // NOLINT: implicit

  const Variant& variant() const noexcept { return variant_; }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(variant_);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&variant_);
  }

  // Storage(e) gives e; every other variant gives Corrupted("{context}: {display text}").
  StorageError into_storage_error(std::string_view context) &&;

  std::string to_string() const;
  std::string debug_string() const;
  friend bool operator==(const TableError&, const TableError&) = default;

 private:
  Variant variant_;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

// Debug forms, for test output and diagnostics.
std::ostream& operator<<(std::ostream& os, const IoError& e);
std::ostream& operator<<(std::ostream& os, const StorageError& e);
std::ostream& operator<<(std::ostream& os, const DatabaseError& e);
std::ostream& operator<<(std::ostream& os, const TransactionError& e);
std::ostream& operator<<(std::ostream& os, const CommitError& e);
std::ostream& operator<<(std::ostream& os, const TableError& e);

}  // namespace pelm

// `{}` formats an engine error by its display text.
template <class E>
requires std::is_same_v<E, pelm::StorageError> || std::is_same_v<E, pelm::DatabaseError> ||
    std::is_same_v<E, pelm::TransactionError> || std::is_same_v<E, pelm::CommitError> ||
    std::is_same_v<E, pelm::TableError> || std::is_same_v<E, pelm::IoError> || std::is_same_v<E, pelm::SourceLocation>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const E& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
