#pragma once
// The question-answer corpus store: the database file "corpus.pelm" with the tables
// "qa" (record id -> question, NUL, answer) and "counter" ("next_id" -> the next record id).
//
// Thread-safety: the engine serialises writers and lets readers work on snapshots, so a
// count or range read never waits for a batch insert in progress.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "pelm/database.h"

namespace kavo::storage {

// One corpus record as read back.
struct QAEntry {
  std::string question;
  std::string answer;
  std::uint64_t id = 0;
  friend bool operator==(const QAEntry&, const QAEntry&) = default;
};

class CorpusStorage {
 public:
  // Creates missing parent directories, opens or creates the database (a damaged file is
  // moved to the ".pelm.bak" recovery name and replaced by a fresh one; a file another holder
  // has locked is left alone) and makes sure both tables exist, in one committed transaction.
  static Result<CorpusStorage> open(std::string path);

  // The same over an already-open database (tests run it over a simulated disk).
  static Result<CorpusStorage> attach(std::string path, pelm::Database db);

  // Records in "qa", read from the table's header in one read transaction.
  Result<std::uint64_t> count() const;

  // Records with ids start .. start + count - 1 that exist, ascending, from one snapshot.
  Result<std::vector<QAEntry>> get_range(std::uint64_t start, std::uint64_t count) const;

  // Appends the pairs under consecutive ids after "next_id", in one write transaction;
  // returns the number written. On failure nothing of the batch persists.
  Result<std::uint64_t> insert_batch(const std::vector<std::pair<std::string, std::string>>& pairs) const;

  const std::string& path() const { return path_; }

  // The file's length as the file system reports it; 0 when it cannot be read.
  std::uint64_t file_size() const;

 private:
  CorpusStorage(std::string path, pelm::Database db) : path_(std::move(path)), db_(std::move(db)) {}

  std::string path_;
  pelm::Database db_;
};

// The recovery name of a damaged store: the extension replaced by "pelm.bak"
// ("corpus.pelm" -> "corpus.pelm.bak"; a name without a dot gets ".pelm.bak").
std::string corpus_backup_path(const std::string& path);

}  // namespace kavo::storage
