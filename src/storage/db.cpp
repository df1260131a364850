/*
 * Implements Storage on top of the pelm engine. Each operation takes swap_lock_ shared and fails
 * with the stored reopen_error_ when database_ is null. Otherwise it runs one transaction, opens
 * the tables it needs through open_rag_tables, and commits or drops the transaction on the first
 * error. delete_database_file alone takes the lock exclusively, so it can clear, unlink and reopen
 * the file while no other operation runs. load_all builds owned copies on top of visit_all, which
 * merges the three tables in one ordered pass.
 */
#include "storage/db.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "kjson/kjson.h"
#include "storage/io_failure.h"
#include "storage/vector_blob.h"

namespace kavo::storage {

namespace {

// A view over the same memory, not a copy: it is valid only while `text` lives, which is why
// write_batch inserts meta_text before clearing it for the next item.
pelm::ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The same reinterpretation in the other direction, so a "meta" blob can go to kjson::parse
// without copying.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Turns an errno value into the system's Error through pelm's I/O error text, so file and engine
// failures read alike.
Error io_error(int code) { return Error(pelm::IoError::from_errno(code).to_string()); }

// The three tables of one transaction, read-only or writable as the transaction is.
template <class Txn>
struct RagTables {
  // The table type comes from what open_table returns on this transaction type, so a read
  // transaction yields read-only tables and a write transaction writable ones without naming
  // either.
  template <class Definition>
  using TableOf = typename decltype(std::declval<Txn&>().open_table(std::declval<const Definition&>()))::value_type;
  TableOf<decltype(kDocsTable)> docs;
  TableOf<decltype(kVectorsTable)> vectors;
  TableOf<decltype(kMetaTable)> meta;
};

// Opens the tables in a fixed order (docs, vectors, meta) and stops at the first failure; tables
// already opened are dropped with their locals.
template <class Txn>
Result<RagTables<Txn>> open_rag_tables(Txn& txn) {
  auto docs = txn.open_table(kDocsTable);
  if (!docs) return std::unexpected(engine_error(docs.error()));
  auto vectors = txn.open_table(kVectorsTable);
  if (!vectors) return std::unexpected(engine_error(vectors.error()));
  auto meta = txn.open_table(kMetaTable);
  if (!meta) return std::unexpected(engine_error(meta.error()));
  return RagTables<Txn>{std::move(*docs), std::move(*vectors), std::move(*meta)};
}

}  // namespace

// A failed stat, for example on a missing file or one without permission, returns 0, so callers
// cannot tell an empty file from an unreadable one.
std::uint64_t file_size_bytes(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Only opens the three tables in a write transaction and commits; no row is written.
Result<void> create_rag_tables(const pelm::Database& database) {
  auto txn = database.begin_write();
  if (!txn) return std::unexpected(engine_error(txn.error()));
  // Each table is closed before the next opens.
  if (auto t = txn->open_table(kDocsTable); !t) return std::unexpected(engine_error(t.error()));
  if (auto t = txn->open_table(kVectorsTable); !t) return std::unexpected(engine_error(t.error()));
  if (auto t = txn->open_table(kMetaTable); !t) return std::unexpected(engine_error(t.error()));
  if (auto c = txn->commit(); !c) return std::unexpected(engine_error(c.error()));
  return {};
}

Storage::Storage(std::shared_ptr<pelm::Database> database, std::filesystem::path path, bool use_f16)
    : path_(std::move(path)), use_f16_(use_f16), database_(std::move(database)) {}

Storage::~Storage() = default;

// For quality_dir "q8" the file is "q8/rag.pelm"; the same path is kept for delete_database_file.
Result<std::unique_ptr<Storage>> Storage::open(const std::filesystem::path& quality_dir, bool use_f16) {
  std::filesystem::path path = quality_dir / kRagFileName;
  auto database = pelm::Database::create(path);
  if (!database) {
    return std::unexpected(
        engine_error(database.error()).context("Failed to open database at " + kjson::debug_quote(path.native())));
  }
  return over(std::move(*database), std::move(path), use_f16);
}

// The tables exist and the I/O watch is registered before the database is shared, so no operation
// ever sees a database without its tables.
Result<std::unique_ptr<Storage>> Storage::over(pelm::Database database, std::filesystem::path path, bool use_f16) {
  if (auto created = create_rag_tables(database); !created) return std::unexpected(std::move(created.error()));
  watch_for_io_failure(database, path);
  auto shared = std::make_shared<pelm::Database>(std::move(database));
  return std::unique_ptr<Storage>(new Storage(std::move(shared), std::move(path), use_f16));
}

// The shared lock is held for the whole read, so delete_database_file cannot swap or reset
// database_ underneath it.
Result<std::optional<std::string>> Storage::get_doc(std::string_view id) const {
  std::shared_lock lock(swap_lock_);
  if (!database_) return std::unexpected(*reopen_error_);
  auto txn = database_->begin_read();
  if (!txn) return std::unexpected(engine_error(txn.error()));
  auto docs = txn->open_table(kDocsTable);
  if (!docs) return std::unexpected(engine_error(docs.error()));
  auto text = docs->get(id);
  if (!text) return std::unexpected(engine_error(text.error()));
  return std::move(*text);
}

// len() is taken from the table's header, not from a scan of its rows.
Result<std::uint64_t> Storage::stored_doc_count() const {
  std::shared_lock lock(swap_lock_);
  if (!database_) return std::unexpected(*reopen_error_);
  auto txn = database_->begin_read();
  if (!txn) return std::unexpected(engine_error(txn.error()));
  auto docs = txn->open_table(kDocsTable);
  if (!docs) return std::unexpected(engine_error(docs.error()));
  return docs->len();
}

Result<void> Storage::put_batch(std::span<const DocWrite> items) const { return write_batch(items, false); }

Result<void> Storage::put_batch_with_metadata(std::span<const DocWrite> items) const {
  return write_batch(items, true);
}

// Items are applied in order and insert replaces, so an id listed twice in one batch keeps its
// last item. The tables live in an inner block so that they are gone before commit runs.
Result<void> Storage::write_batch(std::span<const DocWrite> items, bool with_metadata) const {
  std::shared_lock lock(swap_lock_);
  if (!database_) return std::unexpected(*reopen_error_);
  // Dropping the transaction on any early return rolls the whole batch back.
  auto txn = database_->begin_write();
  if (!txn) return std::unexpected(engine_error(txn.error()));
  {
    auto tables = open_rag_tables(*txn);
    if (!tables) return std::unexpected(std::move(tables.error()));
    auto& [docs, vectors, meta] = *tables;
    std::string meta_text;
    for (const DocWrite& item : items) {
      const auto blob = vector_to_bytes(use_f16_, item.vector);
      if (auto r = docs.insert(item.id, item.text); !r) return std::unexpected(engine_error(r.error()));
      if (auto r = vectors.insert(item.id, pelm::ByteView(blob)); !r) return std::unexpected(engine_error(r.error()));
      // put_batch passes with_metadata false, so each of its items removes the "meta" row even
      // when item.metadata is set.
      if (with_metadata && item.metadata != nullptr) {
        meta_text.clear();
        kjson::write(meta_text, *item.metadata);
        if (auto r = meta.insert(item.id, as_bytes(meta_text)); !r) return std::unexpected(engine_error(r.error()));
      } else {
        // A rewrite without metadata drops the old row, so it cannot come back after a restart.
        if (auto r = meta.remove(item.id); !r) return std::unexpected(engine_error(r.error()));
      }
    }
  }
  if (auto c = txn->commit(); !c) return std::unexpected(engine_error(c.error()));
  return {};
}

// Only the "docs" removal decides the result; "vectors" and "meta" are removed for the id either
// way, so stray rows without a document also go.
Result<bool> Storage::remove(std::string_view id) const {
  std::shared_lock lock(swap_lock_);
  if (!database_) return std::unexpected(*reopen_error_);
  auto txn = database_->begin_write();
  if (!txn) return std::unexpected(engine_error(txn.error()));
  bool existed = false;
  {
    auto tables = open_rag_tables(*txn);
    if (!tables) return std::unexpected(std::move(tables.error()));
    auto& [docs, vectors, meta] = *tables;
    auto removed = docs.remove(id);
    if (!removed) return std::unexpected(engine_error(removed.error()));
    existed = *removed;
    if (auto r = vectors.remove(id); !r) return std::unexpected(engine_error(r.error()));
    if (auto r = meta.remove(id); !r) return std::unexpected(engine_error(r.error()));
  }
  if (auto c = txn->commit(); !c) return std::unexpected(engine_error(c.error()));
  return existed;
}

Result<void> Storage::clear() const {
  std::shared_lock lock(swap_lock_);
  if (!database_) return std::unexpected(*reopen_error_);
  return clear_on(*database_);
}

// Takes the database as a parameter so that delete_database_file can clear under its exclusive
// lock; going through clear() there would try to take the shared lock again. Only ids found in
// "docs" are removed, so "vectors" or "meta" rows without a "docs" row stay.
Result<void> Storage::clear_on(const pelm::Database& database) const {
  auto txn = database.begin_write();
  if (!txn) return std::unexpected(engine_error(txn.error()));
  {
    auto tables = open_rag_tables(*txn);
    if (!tables) return std::unexpected(std::move(tables.error()));
    auto& [docs, vectors, meta] = *tables;
    // Collect first: no range over "docs" may be alive while "docs" changes.
    Result<std::vector<std::string>> keys;
    {
      auto range = docs.iter();
      if (!range) return std::unexpected(engine_error(range.error()));
      keys = collect_keys(*range);
    }
    if (!keys) return std::unexpected(std::move(keys.error()));
    for (const std::string& key : *keys) {
      if (auto r = docs.remove(key); !r) return std::unexpected(engine_error(r.error()));
      if (auto r = vectors.remove(key); !r) return std::unexpected(engine_error(r.error()));
      if (auto r = meta.remove(key); !r) return std::unexpected(engine_error(r.error()));
    }
  }
  if (auto c = txn->commit(); !c) return std::unexpected(engine_error(c.error()));
  return {};
}

// On an unlink failure the open database stays in place, already cleared, and later operations
// keep using it. Only a failed reopen leaves database_ null.
Result<void> Storage::delete_database_file() {
  // Exclusive for the whole swap: no write may land on the file between its clear and its
  // removal, nor on the removed file afterwards.
  std::unique_lock lock(swap_lock_);
  if (!database_) return std::unexpected(*reopen_error_);
  if (auto cleared = clear_on(*database_); !cleared) return cleared;

  // ENOENT counts as success: a file that is already gone needs no removal.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        io_error(errno).context("Failed to delete database file: " + kjson::debug_quote(path_.native())));
  }
  // The old database is closed (on the removed file) before the fresh one takes the path.
  database_.reset();
  // From here on any failure is stored in reopen_error_ and, with database_ null, becomes the
  // error of every later operation.
  auto fresh = pelm::Database::create(path_);
  if (!fresh) {
    reopen_error_ =
        engine_error(fresh.error()).context("Failed to open database at " + kjson::debug_quote(path_.native()));
    return std::unexpected(*reopen_error_);
  }
  if (auto created = create_rag_tables(*fresh); !created) {
    reopen_error_ = std::move(created.error());
    return std::unexpected(*reopen_error_);
  }
  watch_for_io_failure(*fresh, path_);
  database_ = std::make_shared<pelm::Database>(std::move(*fresh));
  return {};
}

// vector_bytes records the blob's raw length next to the decoded vector, so a blob whose length
// does not match the precision still shows its size.
Result<std::vector<StoredDocWithMeta>> Storage::load_all() const {
  std::vector<StoredDocWithMeta> out;
  auto visited = visit_all([&](const StoredRow& row) {
    StoredDocWithMeta doc;
    doc.id = row.id;
    doc.text = row.text;
    if (row.vector_blob != nullptr) {
      doc.vector_bytes = row.vector_blob->size();
      doc.vector = bytes_to_vector(use_f16_, *row.vector_blob);
    }
    if (row.meta_text != nullptr) {
      // A row that is not JSON reads as no metadata.
      if (auto parsed = kjson::parse(as_text(*row.meta_text))) doc.metadata = std::move(*parsed);
    }
    out.push_back(std::move(doc));
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

// The tables are walked as a merge on the id. Example: docs {a,b,c}, vectors {a,c}, meta {b}. For
// a, the vector cursor matches a and the meta cursor rests on b, so meta is null. For b, the
// vector cursor moves on to c, so vector is null, and meta matches b. For c, the vector cursor
// matches c and the meta cursor runs past b to the end. Rows that have no "docs" row are passed
// over by seek.
Result<void> Storage::visit_all(const std::function<void(const StoredRow&)>& visit,
                                const std::function<void(std::uint64_t)>& vector_rows) const {
  std::shared_lock lock(swap_lock_);
  if (!database_) return std::unexpected(*reopen_error_);
  auto txn = database_->begin_read();
  if (!txn) return std::unexpected(engine_error(txn.error()));
  auto tables = open_rag_tables(*txn);
  if (!tables) return std::unexpected(std::move(tables.error()));
  auto& [docs, vectors, meta] = *tables;

  // The three tables share their key order, so one pass over each (a merge on the id)
  // replaces two point lookups per document. The range iterators reuse their entry's buffers.
  auto doc_range = docs.iter();
  if (!doc_range) return std::unexpected(engine_error(doc_range.error()));
  auto vector_range = vectors.iter();
  if (!vector_range) return std::unexpected(engine_error(vector_range.error()));
  auto meta_range = meta.iter();
  if (!meta_range) return std::unexpected(engine_error(meta_range.error()));
  // Called once, before the first visit, with the header count; that count may include rows that
  // no document reads.
  if (vector_rows) vector_rows(vectors.len());
  auto vector_it = vector_range->begin();
  auto meta_it = meta_range->begin();

  // Advances `it` until its entry's key is at least `id`.
  auto seek = [](auto& it, std::string_view id) -> Result<void> {
    while (it != std::default_sentinel) {
      auto& item = *it;
      if (!item) return std::unexpected(engine_error(item.error()));
      if (std::string_view(item->first) >= id) break;
      ++it;
    }
    return {};
  };
  // A cursor at the end, on an error entry or on a different key gives null, which means no row
  // for this id.
  auto matching = [](auto& it, std::string_view id) -> const std::vector<std::uint8_t>* {
    if (it == std::default_sentinel || !*it || (*it)->first != id) return nullptr;
    return &(*it)->second;
  };

  for (auto& item : *doc_range) {
    if (!item) return std::unexpected(engine_error(item.error()));
    const std::string& id = item->first;
    if (auto r = seek(vector_it, id); !r) return r;
    if (auto r = seek(meta_it, id); !r) return r;
    visit(StoredRow{id, item->second, matching(vector_it, id), matching(meta_it, id)});
  }
  return {};
}

}  // namespace kavo::storage
