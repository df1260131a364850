// pelm behind the comparison's calls: one table of byte keys to byte values, every write
// transaction durable (the engine's only mode).
#include <cstdlib>

#include "kv_engine.h"
#include "pelm/database.h"

namespace kvbench {

namespace {

// Every engine call works on this one table named "rows", mapping byte keys to byte values.
constexpr pelm::TableDefinition<pelm::ByteView, pelm::ByteView> kRows("rows");

// Prints which step failed with the error's text and aborts, so every failure is fatal to the run.
[[noreturn]] void fail(std::string_view what, const auto& error) {
  std::fprintf(stderr, "pelm %.*s: %s\n", static_cast<int>(what.size()), what.data(), error.to_string().c_str());
  std::abort();
}

class PelmReader final : public Reader {
 public:
  // txn_ is declared before table_, so the transaction exists before the table is opened from it
  // and is destroyed after it; every get sees the snapshot taken here.
  explicit PelmReader(const pelm::Database& db) : txn_(*db.begin_read()), table_(*txn_.open_table(kRows)) {}
  long get(View key) override {
    auto found = table_.get(pelm::ByteView(key.data(), key.size()));
    if (!found) fail("get", found.error());
    // found carries three outcomes: an error (aborted above), an empty result for an absent key
    // (-1), or the value, whose length is answered.
    return *found ? static_cast<long>((*found)->size()) : -1;
  }

 private:
  pelm::ReadTransaction txn_;
  pelm::ReadOnlyTable<pelm::ByteView, pelm::ByteView> table_;
};

class PelmEngine final : public Engine {
 public:
  explicit PelmEngine(std::filesystem::path path) : path_(std::move(path)) {
    auto db = pelm::Database::create(path_);
    if (!db) fail("open", db.error());
    // db_ is optional so close_and_size can destroy the database before the engine itself goes.
    db_.emplace(std::move(*db));
  }
  std::string name() const override { return "pelm"; }

  void put_all(const std::vector<Bytes>& keys, const std::function<View(std::size_t)>& value) override {
    auto txn = db_->begin_write();
    {
      // The table lives in an inner scope so its handle is destroyed before commit runs.
      auto table = txn->open_table(kRows);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const View v = value(i);
        if (auto r = table->insert(pelm::ByteView(keys[i].data(), keys[i].size()), pelm::ByteView(v.data(), v.size()));
            !r) {
          fail("insert", r.error());
        }
      }
    }
    if (auto r = txn->commit(); !r) fail("commit", r.error());
  }
  void remove_all(const std::vector<Bytes>& keys) override {
    auto txn = db_->begin_write();
    {
      auto table = txn->open_table(kRows);
      for (const Bytes& k : keys) {
        if (auto r = table->remove(pelm::ByteView(k.data(), k.size())); !r) fail("remove", r.error());
      }
    }
    if (auto r = txn->commit(); !r) fail("commit", r.error());
  }
  void put_one(View key, View value) override {
    auto txn = db_->begin_write();
    {
      auto table = txn->open_table(kRows);
      if (auto r = table->insert(pelm::ByteView(key.data(), key.size()), pelm::ByteView(value.data(), value.size()));
          !r) {
        fail("insert", r.error());
      }
    }
    if (auto r = txn->commit(); !r) fail("commit", r.error());
  }
  std::unique_ptr<Reader> reader() override { return std::make_unique<PelmReader>(*db_); }
  std::uint64_t scan() override {
    auto txn = db_->begin_read();
    auto table = txn->open_table(kRows);
    auto range = table->iter();
    std::uint64_t n = 0;
    // has_value adds 1 for an item holding an entry and 0 for one holding an error, so errors are
    // skipped rather than counted.
    for (auto& item : *range) n += item.has_value();
    return n;
  }
  std::uint64_t close_and_size() override {
    // Resetting the optional destroys the Database, closing it before its file is measured.
    db_.reset();
    return bytes_on_disk(path_);
  }

 private:
  std::filesystem::path path_;
  std::optional<pelm::Database> db_;
};

}  // namespace

std::unique_ptr<Engine> open_pelm(const std::filesystem::path& dir) {
  // The engine keeps a single file, rows.pelm, directly in dir.
  return std::make_unique<PelmEngine>(dir / "rows.pelm");
}

std::uint64_t bytes_on_disk(const std::filesystem::path& path) {
  // A regular file answers its own size; otherwise the path is walked recursively and only regular
  // files add to the total, so a nonexistent path makes the iterator throw.
  if (std::filesystem::is_regular_file(path)) return std::filesystem::file_size(path);
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace kvbench
