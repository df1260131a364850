// LMDB with its default flags: every commit synced.
#include <lmdb.h>

#include <cstdio>
#include <cstdlib>

#include "kv_engine.h"

namespace kvbench {

namespace {

// Any nonzero LMDB code is fatal: the step name and LMDB's message go to stderr and the process
// aborts, so no engine method returns after a failed call.
void check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "lmdb %s: %s\n", what, mdb_strerror(rc));
    std::abort();
  }
}

// MDB_val holds a non-const pointer, so const is cast away; the views converted here are only
// passed in as keys or values to store or look up.
MDB_val val(View v) { return MDB_val{v.size(), const_cast<std::uint8_t*>(v.data())}; }

class LmdbReader final : public Reader {
 public:
  // The read-only transaction begins once, here, so every get sees the snapshot taken at
  // construction and holds a reader slot until destruction; readers must be gone before the engine
  // closes its environment.
  LmdbReader(MDB_env* env, MDB_dbi dbi) : dbi_(dbi) { check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn_), "begin"); }
  ~LmdbReader() override { mdb_txn_abort(txn_); }
  long get(View key) override {
    MDB_val k = val(key), v;
    const int rc = mdb_get(txn_, dbi_, &k, &v);
    // An absent key answers -1 before check, which would otherwise abort on MDB_NOTFOUND.
    if (rc == MDB_NOTFOUND) return -1;
    check(rc, "get");
    return static_cast<long>(v.mv_size);
  }

 private:
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_;
};

class LmdbEngine final : public Engine {
 public:
  explicit LmdbEngine(const std::filesystem::path& dir) : dir_(dir) {
    check(mdb_env_create(&env_), "create");
    // 16 << 30 bytes is 16 GiB, the most the map can hold.
    check(mdb_env_set_mapsize(env_, std::size_t{16} << 30), "mapsize");
    check(mdb_env_set_maxreaders(env_, 64), "maxreaders");
    // Flags 0 keep LMDB's defaults, so each commit is synced and dir must be an existing
    // directory.
    check(mdb_env_open(env_, dir.c_str(), 0, 0644), "open");
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    // The unnamed main database is opened in its own committed transaction so dbi_ stays usable by
    // every later transaction.
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi");
    check(mdb_txn_commit(txn), "commit");
  }
  ~LmdbEngine() override {
    if (env_) mdb_env_close(env_);
  }
  std::string name() const override { return "LMDB"; }

  void put_all(const std::vector<Bytes>& keys, const std::function<View(std::size_t)>& value) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    for (std::size_t i = 0; i < keys.size(); ++i) {
      MDB_val k = val(keys[i]), v = val(value(i));
      check(mdb_put(txn, dbi_, &k, &v, 0), "put");
    }
    check(mdb_txn_commit(txn), "commit");
  }
  void remove_all(const std::vector<Bytes>& keys) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    // mdb_del's result is discarded, so a key that is absent does not abort the batch.
    for (const Bytes& key : keys) {
      MDB_val k = val(key);
      (void)mdb_del(txn, dbi_, &k, nullptr);
    }
    check(mdb_txn_commit(txn), "commit");
  }
  void put_one(View key, View value) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    MDB_val k = val(key), v = val(value);
    check(mdb_put(txn, dbi_, &k, &v, 0), "put");
    check(mdb_txn_commit(txn), "commit");
  }
  std::unique_ptr<Reader> reader() override { return std::make_unique<LmdbReader>(env_, dbi_); }
  std::uint64_t scan() override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "begin");
    MDB_cursor* cursor;
    check(mdb_cursor_open(txn, dbi_, &cursor), "cursor");
    MDB_val k, v;
    std::uint64_t n = 0;
    // The loop ends at the first nonzero code, MDB_NOTFOUND past the last pair, so an empty
    // database answers 0.
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
      ++n;
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return n;
  }
  std::uint64_t close_and_size() override {
    mdb_env_close(env_);
    env_ = nullptr;
    // Only data.mdb is measured, not the lock file beside it.
    return bytes_on_disk(dir_ / "data.mdb");
  }

 private:
  std::filesystem::path dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace

std::unique_ptr<Engine> open_lmdb(const std::filesystem::path& dir) { return std::make_unique<LmdbEngine>(dir); }

}  // namespace kvbench
