// RocksDB with synced writes; a bulk load is one synced WriteBatch.
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <cstdio>
#include <cstdlib>

#include "kv_engine.h"

namespace kvbench {

namespace {

// A non-OK Status is printed with the step name and the process aborts.
void check(const rocksdb::Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "rocksdb %s: %s\n", what, s.ToString().c_str());
    std::abort();
  }
}

// Slice points at the view's bytes without copying, so the view must outlive the call that uses
// it.
rocksdb::Slice slice(View v) { return rocksdb::Slice(reinterpret_cast<const char*>(v.data()), v.size()); }

class RocksReader final : public Reader {
 public:
  explicit RocksReader(rocksdb::DB* db) : db_(db) {}
  long get(View key) override {
    // value_ is reused across gets so its buffer stays allocated between lookups; default
    // ReadOptions read the latest state at each call, not a fixed snapshot.
    const rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), slice(key), &value_);
    if (s.IsNotFound()) return -1;
    check(s, "get");
    return static_cast<long>(value_.size());
  }

 private:
  rocksdb::DB* db_;
  std::string value_;
};

class RocksEngine final : public Engine {
 public:
  // Files go in a rocks subdirectory of dir, created when missing.
  explicit RocksEngine(const std::filesystem::path& dir) : dir_(dir / "rocks") {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* db = nullptr;
    check(rocksdb::DB::Open(options, dir_.string(), &db), "open");
    db_.reset(db);
    // sync makes each Write or Put sync the write-ahead log before returning, so every batch and
    // single put is durable on return.
    sync_.sync = true;
  }
  std::string name() const override { return "RocksDB"; }

  void put_all(const std::vector<Bytes>& keys, const std::function<View(std::size_t)>& value) override {
    rocksdb::WriteBatch batch;
    // All puts go into one WriteBatch, applied atomically by a single synced Write.
    for (std::size_t i = 0; i < keys.size(); ++i) check(batch.Put(slice(keys[i]), slice(value(i))), "batch");
    check(db_->Write(sync_, &batch), "write");
  }
  void remove_all(const std::vector<Bytes>& keys) override {
    rocksdb::WriteBatch batch;
    for (const Bytes& k : keys) check(batch.Delete(slice(k)), "batch");
    check(db_->Write(sync_, &batch), "write");
  }
  void put_one(View key, View value) override { check(db_->Put(sync_, slice(key), slice(value)), "put"); }
  std::unique_ptr<Reader> reader() override { return std::make_unique<RocksReader>(db_.get()); }
  std::uint64_t scan() override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    std::uint64_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
    return n;
  }
  std::uint64_t close_and_size() override {
    // RocksReaders hold the raw db_ pointer, so they must be destroyed before this close.
    check(db_->Close(), "close");
    db_.reset();
    return bytes_on_disk(dir_);
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::WriteOptions sync_;
};

}  // namespace

std::unique_ptr<Engine> open_rocksdb(const std::filesystem::path& dir) { return std::make_unique<RocksEngine>(dir); }

}  // namespace kvbench
