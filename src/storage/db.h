#pragma once
// Storage: one namespace's documents on disk, in the database file "rag.pelm" of its quality
// directory. Three tables, all keyed by the document id ("&str", byte order):
//   "docs"    id -> text ("&str"), a row for every stored document
//   "vectors" id -> vector blob ("&[u8]", storage/vector_blob.h, the store's precision)
//   "meta"    id -> compact JSON text ("&[u8]"), only when the last write carried metadata
// A document is identified by its "docs" row; "vectors" or "meta" rows without one are never
// read back.
//
// Every operation is one engine transaction, opened, used and committed or dropped inside the
// call; a failed write leaves the file as it was at the last commit. Operations block their
// thread for file I/O and commits (callers on an I/O worker go through run_blocking).
//
// Thread-safety: every operation may run from any thread at any time. The engine admits one
// write transaction per file (a second writer waits) and any number of readers, each on the
// last committed snapshot. delete_database_file waits for the operations in flight and
// holds every other one off until the fresh file is open.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "pelm/database.h"

namespace kavo::storage {

inline constexpr std::string_view kRagFileName = "rag.pelm";
inline constexpr pelm::TableDefinition<std::string_view, std::string_view> kDocsTable("docs");
inline constexpr pelm::TableDefinition<std::string_view, pelm::ByteView> kVectorsTable("vectors");
inline constexpr pelm::TableDefinition<std::string_view, pelm::ByteView> kMetaTable("meta");

// An engine error as the system's error: its display text, no cause.
template <class E>
Error engine_error(const E& error) {
  return Error(error.to_string());
}

// The file's length as the file system reports it; 0 when it cannot be read.
std::uint64_t file_size_bytes(const std::filesystem::path& path);

// Every key of a text-keyed table, in the range's order; the first read error instead of the
// list. The one place where a range of such a table becomes owned keys.
template <class V>
Result<std::vector<std::string>> collect_keys(pelm::TableRange<std::string_view, V>& range) {
  std::vector<std::string> keys;
  while (auto item = range.next()) {
    if (!*item) return std::unexpected(engine_error(item->error()));
    keys.push_back(std::move((*item)->first));
  }
  return keys;
}

// One document to write. The views must stay valid for the call.
struct DocWrite {
  std::string_view id;
  std::string_view text;
  std::span<const float> vector;
  const nlohmann::json* metadata = nullptr;  // null: none, and the id's "meta" row goes
};

// One stored document as load_all reads it back.
struct StoredDocWithMeta {
  std::string id;
  std::string text;
  std::optional<std::vector<float>> vector;  // absent without a "vectors" row
  std::size_t vector_bytes = 0;              // length of the stored blob (0 without one)
  std::optional<nlohmann::json> metadata;    // absent without a "meta" row or when it is not JSON
};

class Storage {
 public:
  // Opens (creating when missing) "rag.pelm" in `quality_dir` and its three tables.
  // Errors: "Failed to open database at {path:?}" with the engine's open error as cause;
  // the engine's error text when the tables cannot be created.
  static Result<std::unique_ptr<Storage>> open(const std::filesystem::path& quality_dir, bool use_f16);
  // The same over a database the caller opened (tests inject disk faults this way); `path`
  // is where delete_database_file removes and reopens the file.
  static Result<std::unique_ptr<Storage>> over(pelm::Database database, std::filesystem::path path, bool use_f16);

  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  const std::filesystem::path& path() const { return path_; }
  bool use_f16() const { return use_f16_; }

  // The text of `id`, or none.
  Result<std::optional<std::string>> get_doc(std::string_view id) const;

  // The number of "docs" rows, from the table's header in one read transaction.
  Result<std::uint64_t> stored_doc_count() const;

  // One write transaction for the whole list, in order: text and vector of each item replace
  // any earlier ones and its "meta" row is removed. Atomic: on any failure nothing is stored.
  Result<void> put_batch(std::span<const DocWrite> items) const;
  // As put_batch, but an item with metadata writes its "meta" row (an item without removes it).
  Result<void> put_batch_with_metadata(std::span<const DocWrite> items) const;

  // Removes the id from "docs", "vectors" and "meta"; true when "docs" held it.
  Result<bool> remove(std::string_view id) const;

  // Removes every document of "docs" (and its other rows) in one write transaction.
  Result<void> clear() const;

  // Clears, removes the file, and opens a fresh empty "rag.pelm" with the three tables at the
  // same path, so later writes reach the file the next start finds. Operations already
  // running finish on the old database first. When the reopen fails its error is returned and
  // every later operation fails with it; nothing reaches the removed file. Errors: the clear's; "Failed to delete database file: {path:?}"
  // with the I/O error as cause.
  Result<void> delete_database_file();

  // Every document, in ascending byte order of id, from one read transaction.
  Result<std::vector<StoredDocWithMeta>> load_all() const;

  // One stored document as visit_all hands it over; the views are valid during the call only.
  struct StoredRow {
    const std::string& id;
    const std::string& text;
    const std::vector<std::uint8_t>* vector_blob;  // null without a "vectors" row
    const std::vector<std::uint8_t>* meta_text;    // null without a "meta" row
  };
  // What load_all reads, handed to `visit` row by row without owned copies (the loader's
  // path); the first read error ends the scan. One read transaction.
  // `vector_rows`, when given, hears the number of "vectors" rows before the first visit
  // (a size hint for the caller's buffers).
  Result<void> visit_all(const std::function<void(const StoredRow&)>& visit,
                         const std::function<void(std::uint64_t)>& vector_rows = {}) const;

  // The file's length, 0 when it cannot be read.
  std::uint64_t size_bytes() const { return file_size_bytes(path_); }

 private:
  Storage(std::shared_ptr<pelm::Database> database, std::filesystem::path path, bool use_f16);
  Result<void> write_batch(std::span<const DocWrite> items, bool with_metadata) const;
  Result<void> clear_on(const pelm::Database& database) const;

  const std::filesystem::path path_;
  const bool use_f16_;
  // Shared by every operation, exclusive while delete_database_file swaps the database.
  mutable std::shared_mutex swap_lock_;
  std::shared_ptr<pelm::Database> database_;  // null after a failed reopen
  std::optional<Error> reopen_error_;
};

// Creates the three tables in one write transaction (what open does after the open).
Result<void> create_rag_tables(const pelm::Database& database);

}  // namespace kavo::storage
