/*
 * Builds the two text forms of the engine's error types: to_string gives a display message, and
 * debug_string gives a structured form that names the active alternative and quotes its strings.
 * Variant-based errors dispatch through std::visit over an Overloaded set with one lambda per
 * alternative. Wrapped errors call the inner error's matching form, so a wrapped OS failure prints
 * in debug form as Storage(Io(Os { code: ..., message: "..." })). The into_storage_error
 * conversions move the wrapped StorageError out of an rvalue. Stream output always writes the
 * debug form.
 */
#include "pelm/error.h"

#include <cstring>
#include <ostream>

#include "util/assert.h"

namespace pelm {

namespace {

// Merges the call operators of every lambda passed to it into one overload set, so std::visit
// calls the lambda whose parameter matches the active alternative; a missing alternative fails to
// compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// A text in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  // Two extra bytes are reserved for the surrounding quotes; escapes can still make the string
  // grow.
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast to unsigned char keeps bytes of 0x80 and above out of this branch, so UTF-8
        // sequences pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  // Example: the text a"b becomes "a\"b", and a newline becomes the two characters \n.
  out.push_back('"');
  return out;
}

std::string os_message(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer to the message, which may or may not be buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  // The message is copied into the returned string here, before buf goes out of scope.
  return msg;
}

std::string_view kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::Os: return "Os";
    case IoError::Kind::UnexpectedEof: return "UnexpectedEof";
    case IoError::Kind::WriteZero: return "WriteZero";
    case IoError::Kind::InvalidData: return "InvalidData";
    case IoError::Kind::InvalidInput: return "InvalidInput";
    case IoError::Kind::Other: return "Other";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to Kind; it
  // also keeps control from falling off the end of the function.
  return "Other";
}

}  // namespace

// ---- SourceLocation ----

std::string SourceLocation::to_string() const { return fmt::format("{}:{}:{}", file, line, column); }

// Compares the file names by content, not by pointer, so two locations built from different copies
// of the same name are equal; both file pointers must point to NUL-terminated strings.
bool operator==(const SourceLocation& a, const SourceLocation& b) noexcept {
  return a.line == b.line && a.column == b.column && std::strcmp(a.file, b.file) == 0;
}

// ---- IoError ----

IoError IoError::from_errno(int code) { return IoError(Kind::Os, code, os_message(code)); }
// Every kind other than Os stores code 0; raw_os_error never reports that 0, because it returns a
// code only for Os.
IoError IoError::unexpected_eof() { return IoError(Kind::UnexpectedEof, 0, "failed to fill whole buffer"); }
IoError IoError::write_zero() { return IoError(Kind::WriteZero, 0, "failed to write whole buffer"); }
IoError IoError::invalid_data() { return IoError(Kind::InvalidData, 0, "invalid data"); }
IoError IoError::invalid_input() { return IoError(Kind::InvalidInput, 0, "invalid input"); }
IoError IoError::other(std::string message) { return IoError(Kind::Other, 0, std::move(message)); }

// Lets a caller tell a real OS error code apart from the placeholder 0 stored for the other kinds.
std::optional<int> IoError::raw_os_error() const noexcept {
  if (kind_ == Kind::Os) return code_;
  return std::nullopt;
}

std::string IoError::to_string() const {
  // Example: message "x" with code 5 prints as "x (os error 5)"; the other kinds print their
  // message alone.
  if (kind_ == Kind::Os) return fmt::format("{} (os error {})", message_, code_);
  return message_;
}

// The doubled braces print literal braces, so other("boom") prints as Custom { kind: Other,
// message: "boom" }.
std::string IoError::debug_string() const {
  if (kind_ == Kind::Os) {
    return fmt::format("Os {{ code: {}, message: {} }}", code_, quoted(message_));
  }
  return fmt::format("Custom {{ kind: {}, message: {} }}", kind_name(kind_), quoted(message_));
}

// ---- StorageError ----

std::string StorageError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Corrupted& v) { return fmt::format("DB corrupted: {}", v.message); },
          [](const ValueTooLarge& v) {
            // The length in bytes is printed raw, but the limit is printed in GiB from
            // kMaxValueGiB.
            return fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB", v.length,
                               kMaxValueGiB);
          },
          [](const Io& v) { return fmt::format("I/O error: {}", v.error.to_string()); },
          [](const PreviousIo&) {
            // PreviousIo carries no details; the text tells the user how to recover.
            return std::string("Previous I/O error occurred. Please close and re-open the database.");
          },
          [](const LockPoisoned& v) { return fmt::format("Poisoned internal lock: {}", v.location.to_string()); },
      },
      variant_);
}

// Unlike to_string, ValueTooLarge shows only the length here, and Io nests the IoError's debug
// form.
std::string StorageError::debug_string() const {
  return std::visit(Overloaded{
                        [](const Corrupted& v) { return fmt::format("Corrupted({})", quoted(v.message)); },
                        [](const ValueTooLarge& v) { return fmt::format("ValueTooLarge({})", v.length); },
                        [](const Io& v) { return fmt::format("Io({})", v.error.debug_string()); },
                        [](const PreviousIo&) { return std::string("PreviousIo"); },
                        [](const LockPoisoned& v) { return fmt::format("LockPoisoned({})", v.location.to_string()); },
                    },
                    variant_);
}

// ---- DatabaseError ----

std::string DatabaseError::to_string() const {
  // Storage passes the inner error's display text through unchanged, so a wrapped storage error
  // reads the same as the StorageError itself.
  return std::visit(
      Overloaded{
          [](const DatabaseAlreadyOpen&) { return std::string("Database already open. Cannot acquire lock."); },
          [](const RepairAborted&) { return std::string("Database repair aborted."); },
          [](const UpgradeRequired& v) {
            // Only the version found in the file is stored; the expected version comes from the
            // constant kExpectedFormatVersion.
            return fmt::format("Manual upgrade required. Expected file format version {}, but file is version {}",
                               kExpectedFormatVersion, v.found);
          },
          [](const Storage& v) { return v.error.to_string(); },
      },
      variant_);
}

// In debug form the Storage wrapper stays visible as Storage(...), unlike in the display text.
std::string DatabaseError::debug_string() const {
  return std::visit(Overloaded{
                        [](const DatabaseAlreadyOpen&) { return std::string("DatabaseAlreadyOpen"); },
                        [](const RepairAborted&) { return std::string("RepairAborted"); },
                        [](const UpgradeRequired& v) { return fmt::format("UpgradeRequired({})", v.found); },
                        [](const Storage& v) { return fmt::format("Storage({})", v.error.debug_string()); },
                    },
                    variant_);
}

// ---- TransactionError ----

StorageError TransactionError::into_storage_error() && {
  // Must be called only on the Storage alternative; for ReadTransactionStillInUse the assertion
  // fails.
  auto* storage = std::get_if<Storage>(&variant_);
  // ReadTransactionStillInUse has no storage error to hand over, so that case is a broken
  // precondition rather than a value to convert.
  PELM_ASSERT(storage != nullptr, "a read transaction still in use has no storage error");
  // The error is moved out of the variant, which is why the method takes *this as an rvalue.
  return std::move(storage->error);
}

std::string TransactionError::to_string() const {
  return std::visit(Overloaded{
                        [](const Storage& v) { return v.error.to_string(); },
                        [](const ReadTransactionStillInUse&) { return std::string("Transaction still in use"); },
                    },
                    variant_);
}

std::string TransactionError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const Storage& v) { return fmt::format("Storage({})", v.error.debug_string()); },
          [](const ReadTransactionStillInUse&) { return std::string("ReadTransactionStillInUse(ReadTransaction)"); },
      },
      variant_);
}

// ---- CommitError ----

std::string CommitError::to_string() const { return storage_error().to_string(); }

// Adds the Storage(...) wrapper that the display text leaves out, so both forms match
// TransactionError's Storage case.
std::string CommitError::debug_string() const { return fmt::format("Storage({})", storage_error().debug_string()); }

// ---- TableError ----

StorageError TableError::into_storage_error(std::string_view context) && {
  // A Storage alternative passes through unchanged; every other alternative becomes a Corrupted
  // storage error.
  if (auto* storage = std::get_if<Storage>(&variant_)) return std::move(storage->error);
  // Example: context "open" with TableDoesNotExist for table t gives Corrupted("open: Table 't'
  // does not exist"). to_string runs before anything is moved, because this branch moves nothing.
  return StorageError::corrupted(fmt::format("{}: {}", context, to_string()));
}

std::string TableError::to_string() const {
  return std::visit(Overloaded{
                        [](const TableTypeMismatch& v) {
                          return fmt::format("{} is of type Table<{}, {}>", v.table, v.key, v.value);
                        },
                        [](const TableIsMultimap& v) { return fmt::format("{} is a multimap table", v.table); },
                        [](const TableIsNotMultimap& v) { return fmt::format("{} is not a multimap table", v.table); },
                        [](const TypeDefinitionChanged& v) {
                          // An absent width prints as None and a width of 8 prints as Some(8).
                          const std::string width = v.width ? fmt::format("Some({})", *v.width) : std::string("None");
                          return fmt::format(
                              "Current definition of {} does not match stored definition (width={}, "
                              "alignment={})",
                              v.name, width, v.alignment);
                        },
                        [](const TableDoesNotExist& v) { return fmt::format("Table '{}' does not exist", v.table); },
                        [](const TableExists& v) { return fmt::format("Table '{}' already exists", v.table); },
                        [](const TableAlreadyOpen& v) {
                          return fmt::format("Table '{}' already opened at: {}", v.table, v.location.to_string());
                        },
                        [](const Storage& v) { return v.error.to_string(); },
                    },
                    variant_);
}

std::string TableError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const TableTypeMismatch& v) {
            return fmt::format("TableTypeMismatch {{ table: {}, key: {}, value: {} }}", quoted(v.table), quoted(v.key),
                               quoted(v.value));
          },
          [](const TableIsMultimap& v) { return fmt::format("TableIsMultimap({})", quoted(v.table)); },
          [](const TableIsNotMultimap& v) { return fmt::format("TableIsNotMultimap({})", quoted(v.table)); },
          [](const TypeDefinitionChanged& v) {
            // The debug form lists name, then alignment, then width, while the display text gives
            // width before alignment.
            const std::string width = v.width ? fmt::format("Some({})", *v.width) : std::string("None");
            return fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}", quoted(v.name),
                               v.alignment, width);
          },
          [](const TableDoesNotExist& v) { return fmt::format("TableDoesNotExist({})", quoted(v.table)); },
          [](const TableExists& v) { return fmt::format("TableExists({})", quoted(v.table)); },
          [](const TableAlreadyOpen& v) {
            // The location is printed as file:line:column, not quoted.
            return fmt::format("TableAlreadyOpen({}, {})", quoted(v.table), v.location.to_string());
          },
          [](const Storage& v) { return fmt::format("Storage({})", v.error.debug_string()); },
      },
      variant_);
}

// ---- stream output: the debug forms ----

std::ostream& operator<<(std::ostream& os, const IoError& e) { return os << e.debug_string(); }
// Each operator writes the debug form, so streaming an error into a log shows its structure and
// not the user-facing message.
std::ostream& operator<<(std::ostream& os, const StorageError& e) { return os << e.debug_string(); }
std::ostream& operator<<(std::ostream& os, const DatabaseError& e) { return os << e.debug_string(); }
std::ostream& operator<<(std::ostream& os, const TransactionError& e) { return os << e.debug_string(); }
std::ostream& operator<<(std::ostream& os, const CommitError& e) { return os << e.debug_string(); }
std::ostream& operator<<(std::ostream& os, const TableError& e) { return os << e.debug_string(); }

}  // namespace pelm
