/*
 * Opens, initialises and reads the corpus database of question-and-answer records. open creates
 * the parent directories and then the database, moving a damaged file to one backup and starting
 * afresh. attach then makes sure both tables exist in one committed write and sets the I/O-failure
 * watch. Each record sits under a consecutive id in "qa" as the question, a NUL and the answer.
 * The "next_id" entry of "counter" holds the next free id; insert_batch advances both in one
 * transaction, and get_range uses next_id to bound its walk.
 */
#include "storage/corpus.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "kbase/os_error.h"
#include "kjson/quote.h"
#include "logger/event.h"
#include "pelm/error.h"
#include "storage/io_failure.h"

namespace kavo::storage {

namespace {

constexpr std::string_view kTarget = "kavo_embedder_lib::storage::corpus";
constexpr std::string_view kQa = "qa";
constexpr std::string_view kCounter = "counter";
constexpr std::string_view kNextId = "next_id";

// Every engine error type is turned into the same Error through its text, so all failure paths
// return one type.
template <class E>
Error engine_error(const E& e) {
  return Error(e.to_string());
}

std::string os_error_text(const std::error_code& ec) { return kbase::os_error_text(ec.value()); }

// Only whether stat succeeds counts, so a path that exists but cannot be examined reads as
// missing.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Only the last extension is replaced: data/corpus.pelm becomes data/corpus.pelm.bak, and a path
// without an extension simply gains ".pelm.bak".
std::string corpus_backup_path(const std::string& path) {
  return std::filesystem::path(path).replace_extension("pelm.bak").string();
}

Result<CorpusStorage> CorpusStorage::open(std::string path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(Error(os_error_text(ec)));
  }
  auto db = pelm::Database::create(path);
  if (!db) {
    const pelm::DatabaseError& e = db.error();
    // A file counts as damaged only when it exists and is not already open. An open database, or a
    // path that was never created, fails plainly: a live file is never moved aside, and a failed
    // first create is not retried.
    if (e.is<pelm::DatabaseError::DatabaseAlreadyOpen>() || !path_exists(path)) {
      return std::unexpected(engine_error(e).context("Failed to open corpus database at " + kjson::debug_quote(path)));
    }
    // Damaged, foreign or unreadable: keep one recovery copy and start afresh.
    std::string backup = corpus_backup_path(path);
    KLOG_WARN(kTarget, "Corpus database at {} appears corrupted ({}). Backing up to {} and creating fresh database.",
              kjson::debug_quote(path), e.to_string(), kjson::debug_quote(backup));
    std::error_code ignored;
    // Only one backup is kept. An earlier one is removed first, and any error from that removal is
    // ignored.
    std::filesystem::remove(backup, ignored);
    std::error_code ec;
    std::filesystem::rename(path, backup, ec);
    if (ec) {
      KLOG_WARN(kTarget, "Could not backup corrupted file: {}. Removing it.", os_error_text(ec));
      std::error_code removed;
      // When the rename fails, the damaged file is deleted, losing its contents, so the fresh
      // create below can go ahead. Only a failed delete stops open here.
      std::filesystem::remove(path, removed);
      if (removed) {
        return std::unexpected(Error(os_error_text(removed))
                                   .context("Failed to remove corrupted database at " + kjson::debug_quote(path)));
      }
    }
    // A second failed create is returned with its own context, with no further recovery.
    db = pelm::Database::create(path);
    if (!db) {
      return std::unexpected(
          engine_error(db.error()).context("Failed to create fresh corpus database at " + kjson::debug_quote(path)));
    }
  }
  return attach(std::move(path), std::move(*db));
}

Result<CorpusStorage> CorpusStorage::attach(std::string path, pelm::Database db) {
  {
    // Both tables are opened in one write transaction and committed, so a fresh database has them
    // before count or get_range opens them for reading.
    auto txn = db.begin_write();
    if (!txn) return std::unexpected(engine_error(txn.error()));
    if (auto qa = txn->open_table<std::uint64_t, std::string_view>(kQa); !qa) {
      return std::unexpected(engine_error(qa.error()));
    }
    if (auto counter = txn->open_table<std::string_view, std::uint64_t>(kCounter); !counter) {
      return std::unexpected(engine_error(counter.error()));
    }
    if (auto committed = txn->commit(); !committed) return std::unexpected(engine_error(committed.error()));
  }
  watch_for_io_failure(db, path);
  return CorpusStorage(std::move(path), std::move(db));
}

Result<std::uint64_t> CorpusStorage::count() const {
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(engine_error(txn.error()));
  auto qa = txn->open_table<std::uint64_t, std::string_view>(kQa);
  if (!qa) return std::unexpected(engine_error(qa.error()));
  return qa->len();
}

Result<std::vector<QAEntry>> CorpusStorage::get_range(std::uint64_t start, std::uint64_t count) const {
  auto txn = db_.begin_read();
  if (!txn) return std::unexpected(engine_error(txn.error()));
  auto qa = txn->open_table<std::uint64_t, std::string_view>(kQa);
  if (!qa) return std::unexpected(engine_error(qa.error()));
  // Ids are given from 0 up to "next_id" - 1, so no record lies at or past "next_id": the walk
  // stops there, and the result is sized by what can exist, whatever count the caller passes.
  auto counter = txn->open_table<std::string_view, std::uint64_t>(kCounter);
  if (!counter) return std::unexpected(engine_error(counter.error()));
  // A missing next_id, as on a database with no inserts yet, counts as 0, so every range comes
  // back empty.
  auto stored = counter->get(kNextId);
  if (!stored) return std::unexpected(engine_error(stored.error()));
  std::uint64_t next_id = stored->value_or(0);
  // Example: with next_id 10, start 7 and count 100, end is 10. A start of 12 gives end 12 and an
  // empty result. Taking the min before adding keeps start + count from overflowing.
  std::uint64_t end = start >= next_id ? start : start + std::min(count, next_id - start);
  std::vector<QAEntry> out;
  out.reserve(static_cast<std::size_t>(end - start));
  for (std::uint64_t id = start; id < end; ++id) {
    auto value = qa->get(id);
    if (!value) return std::unexpected(engine_error(value.error()));
    // Absent ids are skipped, so the result can hold fewer than end - start entries.
    if (!*value) continue;
    const std::string& record = **value;
    // The first NUL splits question from answer. A record with no NUL is all question and gets an
    // empty answer.
    std::size_t nul = record.find('\0');
    QAEntry entry;
    entry.id = id;
    if (nul == std::string::npos) {
      entry.question = record;
    } else {
      entry.question = record.substr(0, nul);
      entry.answer = record.substr(nul + 1);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::uint64_t> CorpusStorage::insert_batch(const std::vector<std::pair<std::string, std::string>>& pairs) const {
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(engine_error(txn.error()));
  {
    auto qa = txn->open_table<std::uint64_t, std::string_view>(kQa);
    if (!qa) return std::unexpected(engine_error(qa.error()));
    auto counter = txn->open_table<std::string_view, std::uint64_t>(kCounter);
    if (!counter) return std::unexpected(engine_error(counter.error()));
    auto stored = counter->get(kNextId);
    if (!stored) return std::unexpected(engine_error(stored.error()));
    // Ids continue from next_id. Example: a batch of 3 pairs on next_id 5 fills ids 5, 6 and 7 and
    // saves 8.
    std::uint64_t next_id = stored->value_or(0);
    std::string value;
    for (const auto& [question, answer] : pairs) {
      value.clear();
      value.reserve(question.size() + 1 + answer.size());
      value += question;
      value += '\0';
      value += answer;
      if (auto inserted = qa->insert(next_id, value); !inserted) return std::unexpected(engine_error(inserted.error()));
      ++next_id;
    }
    // next_id is saved in the same transaction as the records, so both commit together. Any early
    // return leaves the transaction uncommitted.
    if (auto saved = counter->insert(kNextId, next_id); !saved) return std::unexpected(engine_error(saved.error()));
  }
  if (auto committed = txn->commit(); !committed) return std::unexpected(engine_error(committed.error()));
  // The count returned is the number of pairs given, which equals the number stored once the
  // commit has succeeded.
  return pairs.size();
}

std::uint64_t CorpusStorage::file_size() const {
  struct stat st {};
  // A failed stat reads as 0 bytes rather than as an error.
  if (::stat(path_.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace kavo::storage
