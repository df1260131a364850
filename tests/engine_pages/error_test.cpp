/*
 * Checks the display and debug texts of the engine's error types, and how those errors convert
 * into one another. every_variant pairs each variant's expected texts with what to_string and
 * debug_string actually return, and one test compares every pair. The other tests cover fmt
 * output, keeping errno values, the fold of TableError and TransactionError into a StorageError,
 * the fatal case with no StorageError, and that lock_poisoned records its caller's source line.
 */
#include "pelm/error.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pelm {
namespace {

// A fixed location, so the LockPoisoned and TableAlreadyOpen texts can be matched exactly; it
// prints as file:line:column.
constexpr SourceLocation kLoc{"src/store.cpp", 12, 7};

// Holds each case's expected texts beside the actual ones, which are computed when the case is
// built, so the test loop only compares strings.
struct TextCase {
  std::string name;
  std::string display;
  std::string debug;
  std::string got_display;
  std::string got_debug;
};

// Any error type with to_string and debug_string fits here; both texts are taken at once from the
// same value.
template <class E>
TextCase text_case(std::string name, const E& e, std::string display, std::string debug) {
  return TextCase{std::move(name), std::move(display), std::move(debug), e.to_string(), e.debug_string()};
}

std::vector<TextCase> every_variant() {
  // The OS-error case and the DatabaseError wrapper case share this value, so both expect the
  // platform's EIO text with code 5.
  const StorageError eio = StorageError::io(IoError::from_errno(EIO));
  // The wrapping kinds (DatabaseError, TransactionError, CommitError and TableError) show the
  // inner error's display text unchanged, but wrap its debug text in Storage(...). The last case
  // shows that debug text escapes quotes and backslashes while display text leaves them raw. A
  // length of 4294967296 is printed in full, while the limit is always quoted as 3GiB.
  return {
      text_case("Corrupted", StorageError::corrupted("Both commit slots are corrupted"),
                "DB corrupted: Both commit slots are corrupted", "Corrupted(\"Both commit slots are corrupted\")"),
      text_case("ValueTooLarge 4GiB", StorageError::value_too_large(4294967296ull),
                "The value (length=4294967296) being inserted exceeds the maximum of 3GiB",
                "ValueTooLarge(4294967296)"),
      text_case("Io os error", eio, "I/O error: Input/output error (os error 5)",
                "Io(Os { code: 5, message: \"Input/output error\" })"),
      text_case("Io short read", StorageError::io(IoError::unexpected_eof()), "I/O error: failed to fill whole buffer",
                "Io(Custom { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"),
      text_case("Io short write", StorageError::io(IoError::write_zero()), "I/O error: failed to write whole buffer",
                "Io(Custom { kind: WriteZero, message: \"failed to write whole buffer\" })"),
      text_case("Io invalid data", StorageError::io(IoError::invalid_data()), "I/O error: invalid data",
                "Io(Custom { kind: InvalidData, message: \"invalid data\" })"),
      text_case("Io invalid input", StorageError::io(IoError::invalid_input()), "I/O error: invalid input",
                "Io(Custom { kind: InvalidInput, message: \"invalid input\" })"),
      text_case("PreviousIo", StorageError::previous_io(),
                "Previous I/O error occurred. Please close and re-open the database.", "PreviousIo"),
      text_case("LockPoisoned", StorageError::lock_poisoned(kLoc), "Poisoned internal lock: src/store.cpp:12:7",
                "LockPoisoned(src/store.cpp:12:7)"),
      text_case("DatabaseAlreadyOpen", DatabaseError(DatabaseError::DatabaseAlreadyOpen{}),
                "Database already open. Cannot acquire lock.", "DatabaseAlreadyOpen"),
      text_case("RepairAborted", DatabaseError(DatabaseError::RepairAborted{}), "Database repair aborted.",
                "RepairAborted"),
      text_case("UpgradeRequired", DatabaseError(DatabaseError::UpgradeRequired{1}),
                "Manual upgrade required. Expected file format version 2, but file is version 1", "UpgradeRequired(1)"),
      text_case("DatabaseError::Storage", DatabaseError(eio), "I/O error: Input/output error (os error 5)",
                "Storage(Io(Os { code: 5, message: \"Input/output error\" }))"),
      text_case("TransactionError::Storage", TransactionError(StorageError::previous_io()),
                "Previous I/O error occurred. Please close and re-open the database.", "Storage(PreviousIo)"),
      text_case("ReadTransactionStillInUse", TransactionError(TransactionError::ReadTransactionStillInUse{}),
                "Transaction still in use", "ReadTransactionStillInUse(ReadTransaction)"),
      text_case("CommitError::Storage", CommitError(StorageError::corrupted("x")), "DB corrupted: x",
                "Storage(Corrupted(\"x\"))"),
      text_case("TableTypeMismatch", TableError(TableError::TableTypeMismatch{"docs", "&str", "u64"}),
                "docs is of type Table<&str, u64>",
                "TableTypeMismatch { table: \"docs\", key: \"&str\", value: \"u64\" }"),
      text_case("TableIsMultimap", TableError(TableError::TableIsMultimap{"m"}), "m is a multimap table",
                "TableIsMultimap(\"m\")"),
      text_case("TableIsNotMultimap", TableError(TableError::TableIsNotMultimap{"t"}), "t is not a multimap table",
                "TableIsNotMultimap(\"t\")"),
      text_case("TypeDefinitionChanged no width",
                TableError(TableError::TypeDefinitionChanged{"&[u8]", 1, std::nullopt}),
                "Current definition of &[u8] does not match stored definition (width=None, "
                "alignment=1)",
                "TypeDefinitionChanged { name: \"&[u8]\", alignment: 1, width: None }"),
      text_case("TypeDefinitionChanged width 8", TableError(TableError::TypeDefinitionChanged{"u64", 8, 8}),
                "Current definition of u64 does not match stored definition (width=Some(8), "
                "alignment=8)",
                "TypeDefinitionChanged { name: \"u64\", alignment: 8, width: Some(8) }"),
      text_case("TableDoesNotExist", TableError(TableError::TableDoesNotExist{"qa"}), "Table 'qa' does not exist",
                "TableDoesNotExist(\"qa\")"),
      text_case("TableExists", TableError(TableError::TableExists{"qa"}), "Table 'qa' already exists",
                "TableExists(\"qa\")"),
      text_case("TableAlreadyOpen", TableError(TableError::TableAlreadyOpen{"kvs_data", kLoc}),
                "Table 'kvs_data' already opened at: src/store.cpp:12:7",
                "TableAlreadyOpen(\"kvs_data\", src/store.cpp:12:7)"),
      text_case("TableError::Storage", TableError(StorageError::value_too_large(7)),
                "The value (length=7) being inserted exceeds the maximum of 3GiB", "Storage(ValueTooLarge(7))"),
      text_case("quotes escaped in debug", StorageError::corrupted("a \"b\" \\ c"), "DB corrupted: a \"b\" \\ c",
                "Corrupted(\"a \\\"b\\\" \\\\ c\")"),
  };
}

// EXPECT rather than ASSERT, so every case runs, and each mismatch is reported under its case
// name.
TEST(EngineErrorTest, DisplayAndDebugTextOfEveryVariant) {
  for (const auto& c : every_variant()) {
    EXPECT_EQ(c.got_display, c.display) << c.name;
    EXPECT_EQ(c.got_debug, c.debug) << c.name;
  }
}

// fmt uses the display text, also when it is embedded in other literal text.
TEST(EngineErrorTest, FmtFormatsTheDisplayText) {
  EXPECT_EQ(fmt::format("{}", StorageError::previous_io()),
            "Previous I/O error occurred. Please close and re-open the database.");
  EXPECT_EQ(fmt::format("[{}]", DatabaseError(DatabaseError::RepairAborted{})), "[Database repair aborted.]");
}

// Only errno-built errors carry a raw code; the custom kinds such as unexpected_eof report
// nullopt. The expected message assumes the platform's ENOSPC is 28.
TEST(EngineErrorTest, OsErrorKeepsItsCode) {
  const IoError e = IoError::from_errno(ENOSPC);
  EXPECT_EQ(e.raw_os_error(), ENOSPC);
  EXPECT_EQ(e.to_string(), "No space left on device (os error 28)");
  EXPECT_EQ(IoError::unexpected_eof().raw_os_error(), std::nullopt);
}

// A Storage variant comes back as it is, ignoring the context string. Any other variant becomes
// Corrupted with the text "context: display text".
TEST(EngineErrorTest, TableErrorToStorageError) {
  EXPECT_EQ(TableError(StorageError::previous_io()).into_storage_error("Unexpected TableError"),
            StorageError::previous_io());
  EXPECT_EQ(TableError(TableError::TypeDefinitionChanged{"pelm::PageList", 1, std::nullopt})
                .into_storage_error("Internal error. System table is corrupted")
                .to_string(),
            "DB corrupted: Internal error. System table is corrupted: Current definition of "
            "pelm::PageList does not match stored definition (width=None, alignment=1)");
  EXPECT_EQ(TableError(TableError::TableIsMultimap{"allocator_state"}).into_storage_error("Unexpected TableError"),
            StorageError::corrupted("Unexpected TableError: allocator_state is a multimap table"));
}

TEST(EngineErrorTest, TransactionErrorToStorageError) {
  // A Storage variant passes through unchanged.
  EXPECT_EQ(TransactionError(StorageError::corrupted("c")).into_storage_error(), StorageError::corrupted("c"));
}

// ReadTransactionStillInUse holds no StorageError, so converting it terminates the process with
// this message instead of returning.
TEST(EngineErrorDeathTest, StillInUseHasNoStorageError) {
  EXPECT_DEATH((void)TransactionError(TransactionError::ReadTransactionStillInUse{}).into_storage_error(),
               "read transaction still in use");
}

TEST(EngineErrorTest, LockPoisonedNamesTheCallingLine) {
  // lock_poisoned with no argument records the caller's location.
  const StorageError e = StorageError::lock_poisoned();
  const auto* p = e.get_if<StorageError::LockPoisoned>();
  ASSERT_NE(p, nullptr);
  // __LINE__ - 3 names the line that calls lock_poisoned, so adding or removing lines between that
  // call and this check breaks the test.
  EXPECT_EQ(p->location.line, static_cast<std::uint32_t>(__LINE__ - 3));
  EXPECT_NE(std::string(p->location.file).find("error_test.cpp"), std::string::npos);
}

// A StorageError converts into each wider error kind by construction, and each one keeps it as its
// Storage variant.
TEST(EngineErrorTest, StorageErrorsConvertIntoEveryOtherKind) {
  const StorageError e = StorageError::corrupted("z");
  EXPECT_TRUE(DatabaseError(e).is<DatabaseError::Storage>());
  EXPECT_TRUE(TransactionError(e).is<TransactionError::Storage>());
  EXPECT_EQ(CommitError(e).storage_error(), e);
  EXPECT_TRUE(TableError(e).is<TableError::Storage>());
  // expected<T, Kind> accepts an unexpected StorageError directly.
  std::expected<int, DatabaseError> r = std::unexpected(e);
  ASSERT_FALSE(r.has_value());
  // Once wrapped, the DatabaseError displays exactly the inner StorageError's text.
  EXPECT_EQ(r.error().to_string(), "DB corrupted: z");
}

}  // namespace
}  // namespace pelm
