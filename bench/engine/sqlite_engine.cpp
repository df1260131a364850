// SQLite in WAL mode with synchronous=FULL, a WITHOUT ROWID table and prepared statements; one
// connection per reading thread.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

#include "kv_engine.h"

namespace kvbench {

namespace {

// ROW and DONE count as success because step returns them; the message comes from the connection
// when one exists, else from the code itself.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    std::abort();
  }
}

sqlite3* connect(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves the connection unserialized, so each connection stays on one thread; that is
  // why every reader opens its own.
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        db, "open");
  // WAL lets readers on other connections read while a write commits, and synchronous=FULL syncs
  // the WAL on each commit.
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr), db, "pragma");
  return db;
}

struct Statement {
  // sql doubles as the error label, so a failed prepare names its statement.
  Statement(sqlite3* db, const char* sql) : db(db) { check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, sql); }
  ~Statement() { sqlite3_finalize(stmt); }
  void bind(int i, View v) {
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying, so the view must stay
    // valid until the step using it finishes; every caller binds and steps within one call.
    check(sqlite3_bind_blob(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC), db, "bind");
  }
  int step() {
    const int rc = sqlite3_step(stmt);
    check(rc, db, "step");
    return rc;
  }
  // reset lets the statement run again; bound values stay until rebound.
  void reset() { sqlite3_reset(stmt); }
  sqlite3* db;
  sqlite3_stmt* stmt = nullptr;
};

struct Connection {
  explicit Connection(const std::filesystem::path& file) : db(connect(file)) {}
  ~Connection() { sqlite3_close(db); }
  sqlite3* db;
};

class SqliteReader final : public Reader {
 public:
  explicit SqliteReader(const std::filesystem::path& file)
      : connection_(file), get_(connection_.db, "SELECT v FROM kv WHERE k = ?") {}
  long get(View key) override {
    get_.bind(1, key);
    const int rc = get_.step();
    // The length must be read before reset discards the row; SQLITE_DONE means no row, so -1.
    const long len = rc == SQLITE_ROW ? sqlite3_column_bytes(get_.stmt, 0) : -1;
    get_.reset();
    return len;
  }

 private:
  Connection connection_;  // closed after the statement is finalized
  Statement get_;
};

class SqliteEngine final : public Engine {
 public:
  // file_ is declared before db_, so the path is set when connect runs.
  explicit SqliteEngine(const std::filesystem::path& dir) : file_(dir / "kv.sqlite"), db_(connect(file_)) {
    // IF NOT EXISTS lets an existing file be reopened; WITHOUT ROWID stores rows in a tree keyed
    // by k itself.
    check(sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr,
                       nullptr, nullptr),
          db_, "create");
    // OR REPLACE makes a put of an existing key overwrite its value.
    put_ = std::make_unique<Statement>(db_, "INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)");
    del_ = std::make_unique<Statement>(db_, "DELETE FROM kv WHERE k = ?");
  }
  ~SqliteEngine() override { close(); }
  std::string name() const override { return "SQLite"; }

  void put_all(const std::vector<Bytes>& keys, const std::function<View(std::size_t)>& value) override {
    // BEGIN and COMMIT group all inserts into one transaction, so one synced commit covers the
    // batch.
    check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), db_, "begin");
    for (std::size_t i = 0; i < keys.size(); ++i) put(keys[i], value(i));
    check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
  }
  void remove_all(const std::vector<Bytes>& keys) override {
    check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), db_, "begin");
    for (const Bytes& k : keys) {
      del_->bind(1, k);
      del_->step();
      del_->reset();
    }
    check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
  }
  // With no BEGIN the insert runs as its own autocommit transaction, committed durably during
  // step.
  void put_one(View key, View value) override { put(key, value); }
  std::unique_ptr<Reader> reader() override { return std::make_unique<SqliteReader>(file_); }
  std::uint64_t scan() override {
    // The Statement is finalized when scan returns, before any close.
    Statement all(db_, "SELECT k, v FROM kv ORDER BY k");
    std::uint64_t n = 0;
    while (all.step() == SQLITE_ROW) ++n;
    return n;
  }
  std::uint64_t close_and_size() override {
    close();
    // The whole directory counts, so the WAL and shared-memory files beside kv.sqlite are included
    // when present.
    return bytes_on_disk(file_.parent_path());
  }

 private:
  void put(View key, View value) {
    put_->bind(1, key);
    put_->bind(2, value);
    put_->step();
    put_->reset();
  }
  void close() {
    // Statements are finalized before sqlite3_close, which will not close a connection with
    // unfinalized statements; nulling db_ makes the destructor's second close do nothing.
    put_.reset();
    del_.reset();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

  std::filesystem::path file_;
  sqlite3* db_;
  std::unique_ptr<Statement> put_, del_;
};

}  // namespace

std::unique_ptr<Engine> open_sqlite(const std::filesystem::path& dir) { return std::make_unique<SqliteEngine>(dir); }

}  // namespace kvbench
