// Random transactions against an in-memory model: inserts, overwrites, removes, lookups and full
// scans in three tables of the stores' types, ended by commit, abort or drop, while reader threads
// check whole snapshots (some kept across many later commits) against the model version of their
// snapshot id. At the end the file is reopened and checked once more.
//
// PELM_MODEL_TRANSACTIONS (default 10000), PELM_MODEL_READERS (default 2) and PELM_MODEL_SEED
// change the run.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "txn_fixture.h"

namespace pelm::test {
namespace {

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Every key and value as bytes, so one model serves all three tables.
using Rows = std::map<Bytes, Bytes>;
struct Model {
  // A table exists once a committed transaction opened it. Versions share the rows of the tables
  // a transaction did not touch.
  std::map<std::string, std::shared_ptr<const Rows>> tables;
};

enum class Kind { Docs, Vectors, Qa };
struct ModelTable {
  const char* name;
  Kind kind;
};
constexpr ModelTable kTables[] = {{"docs", Kind::Docs}, {"vectors", Kind::Vectors}, {"qa", Kind::Qa}};

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes u64_bytes(std::uint64_t v) {
  const auto a = Value<std::uint64_t>::as_bytes(v);
  return Bytes(a.begin(), a.end());
}
Text as_text(const Bytes& b) { return Text(reinterpret_cast<const char*>(b.data()), b.size()); }

// The model's rows in the table's own key order (u64 keys numerically).
std::vector<std::pair<Bytes, Bytes>> in_key_order(Kind kind, const Rows& rows) {
  std::vector<std::pair<Bytes, Bytes>> out(rows.begin(), rows.end());
  if (kind == Kind::Qa) {
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return load_u64_le(a.first.data()) < load_u64_le(b.first.data()); });
  }
  return out;
}

// Reads a whole table of either transaction kind as (key, value) bytes in iteration order.
template <class TableHandle>
std::vector<std::pair<Bytes, Bytes>> scan(Kind kind, const TableHandle& table) {
  std::vector<std::pair<Bytes, Bytes>> out;
  auto range = table.iter();
  EXPECT_TRUE(range) << range.error();
  if (!range) return out;
  for (auto& item : *range) {
    EXPECT_TRUE(item) << item.error();
    if (!item) break;
    auto& [k, v] = *item;
    Bytes key, value;
    if constexpr (requires { k + 0; }) {
      key = u64_bytes(k);
    } else {
      key = Bytes(k.begin(), k.end());
    }
    value = Bytes(v.begin(), v.end());
    out.emplace_back(std::move(key), std::move(value));
  }
  (void)kind;
  return out;
}

// Checks one snapshot against its model version; answers false at the first difference.
bool check_snapshot(ReadTransaction& snapshot, const Model& model, std::mt19937_64& rng) {
  for (const auto& shape : kTables) {
    const auto found = model.tables.find(shape.name);
    auto check = [&](const auto& table) {
      if (found == model.tables.end()) {
        if (table) {
          ADD_FAILURE() << shape.name << " exists in snapshot " << snapshot.snapshot_id();
          return false;
        }
        EXPECT_TRUE(table.error().template is<TableError::TableDoesNotExist>()) << table.error();
        return true;
      }
      if (!table) {
        ADD_FAILURE() << shape.name << ": " << table.error();
        return false;
      }
      const Rows& rows = *found->second;
      if (table->len() != rows.size()) {
        ADD_FAILURE() << shape.name << " len " << table->len() << " != " << rows.size();
        return false;
      }
      if (std::uniform_int_distribution<int>(0, 3)(rng) == 0 &&
          scan(shape.kind, *table) != in_key_order(shape.kind, rows)) {
        ADD_FAILURE() << shape.name << " scan differs in snapshot " << snapshot.snapshot_id();
        return false;
      }
      return true;
    };
    bool ok = true;
    switch (shape.kind) {
      case Kind::Docs: ok = check(snapshot.open_table<Text, Text>(shape.name)); break;
      case Kind::Vectors: ok = check(snapshot.open_table<Text, ByteView>(shape.name)); break;
      case Kind::Qa: ok = check(snapshot.open_table<std::uint64_t, Text>(shape.name)); break;
    }
    if (!ok) return false;
  }
  return true;
}

// The model versions readers may still look up: every snapshot still registered, the last
// committed one, and the one being committed (published before its commit, so that a reader that
// sees the new commit finds it).
class Versions {
 public:
  // Drops the versions below `floor`, which no reader can still begin on or hold.
  void publish(std::uint64_t id, std::shared_ptr<const Model> model, std::uint64_t floor) {
    std::lock_guard lock(mutex_);
    versions_[id] = std::move(model);
    versions_.erase(versions_.begin(), versions_.lower_bound(floor));
  }
  std::shared_ptr<const Model> at(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = versions_.find(id);
    return it == versions_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<const Model>> versions_;
};

struct Writer {
  std::mt19937_64& rng;
  Model& working;
  std::map<std::string, std::shared_ptr<Rows>> touched = {};

  // The transaction's own copy of a table's rows, made on first use.
  Rows& rows_of(const std::string& name) {
    auto& copy = touched[name];
    if (!copy) {
      const auto it = working.tables.find(name);
      copy = std::make_shared<Rows>(it == working.tables.end() ? Rows{} : *it->second);
      working.tables[name] = copy;
    }
    return *copy;
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  Bytes random_value() {
    const int shape = pick(20);
    const std::size_t len = shape == 0 ? 0 : shape == 1 ? 2500 + pick(4000) : pick(300);
    Bytes v(len);
    for (auto& b : v) b = static_cast<std::uint8_t>('a' + pick(26));
    return v;
  }

  // One operation on the table, applied to the engine and the working model alike.
  template <class K, class V>
  void operate(Table<K, V>& table, Kind kind, Rows& rows) {
    const std::uint64_t n = static_cast<std::uint64_t>(pick(200));
    const Bytes key = kind == Kind::Qa ? u64_bytes(n * 7919) : text_bytes(fmt::format("key/{:04}/{}", n, n % 7));
    auto typed_key = [&]() -> K {
      if constexpr (std::is_same_v<K, std::uint64_t>) {
        return load_u64_le(key.data());
      } else {
        return as_text(key);
      }
    };
    const int op = pick(10);
    if (op < 5) {
      Bytes value = random_value();
      StorageResult<bool> replaced = false;
      if constexpr (std::is_same_v<V, ByteView>) {
        replaced = table.insert(typed_key(), bv(value));
      } else {
        replaced = table.insert(typed_key(), as_text(value));
      }
      ASSERT_TRUE(replaced) << replaced.error();
      EXPECT_EQ(*replaced, rows.contains(key));
      rows[key] = std::move(value);
    } else if (op < 8) {
      auto removed = table.remove(typed_key());
      ASSERT_TRUE(removed) << removed.error();
      EXPECT_EQ(*removed, rows.erase(key) == 1);
    } else if (op < 9) {
      auto found = table.get(typed_key());
      ASSERT_TRUE(found) << found.error();
      const auto it = rows.find(key);
      ASSERT_EQ(found->has_value(), it != rows.end());
      if (*found) {
        EXPECT_EQ(Bytes((*found)->begin(), (*found)->end()), it->second);
      }
    } else {
      EXPECT_EQ(scan(kind, table), in_key_order(kind, rows));
      EXPECT_EQ(table.len(), rows.size());
    }
  }

  void transaction(WriteTransaction& txn) {
    const int ops = 1 + pick(12);
    for (int i = 0; i < ops && !::testing::Test::HasFatalFailure(); ++i) {
      const ModelTable& shape = kTables[pick(3)];
      Rows& rows = rows_of(shape.name);
      switch (shape.kind) {
        case Kind::Docs: {
          auto table = txn.open_table<Text, Text>(shape.name);
          ASSERT_TRUE(table) << table.error();
          operate(*table, shape.kind, rows);
          break;
        }
        case Kind::Vectors: {
          auto table = txn.open_table<Text, ByteView>(shape.name);
          ASSERT_TRUE(table) << table.error();
          operate(*table, shape.kind, rows);
          break;
        }
        case Kind::Qa: {
          auto table = txn.open_table<std::uint64_t, Text>(shape.name);
          ASSERT_TRUE(table) << table.error();
          operate(*table, shape.kind, rows);
          break;
        }
      }
    }
  }
};

TEST(ModelTest, RandomTransactionsWithConcurrentSnapshotReaders) {
  const std::uint64_t transactions = env_or("PELM_MODEL_TRANSACTIONS", 10000);
  const std::uint64_t seed = env_or("PELM_MODEL_SEED", 20260101);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);

  auto disk = testing::SimulatedDisk::create();
  auto db = Builder{}.create_with_backend(disk->backend());
  ASSERT_TRUE(db) << db.error();

  Versions versions;
  auto committed = std::make_shared<const Model>();
  std::uint64_t last_committed = db->begin_read()->snapshot_id();
  versions.publish(last_committed, committed, 0);

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> snapshots_checked{0};
  std::atomic<bool> reader_failed{false};
  std::vector<std::thread> readers;
  const auto reader_count = static_cast<int>(env_or("PELM_MODEL_READERS", 2));
  for (int r = 0; r < reader_count; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 reader_rng(seed + 1 + r);
      // A few snapshots are kept for a while and checked again as the writer moves on.
      std::vector<std::pair<ReadTransaction, std::shared_ptr<const Model>>> kept;
      while (!done && !reader_failed) {
        auto snapshot = db->begin_read();
        if (!snapshot) {
          ADD_FAILURE() << snapshot.error();
          reader_failed = true;
          break;
        }
        auto model = versions.at(snapshot->snapshot_id());
        if (!model) {
          ADD_FAILURE() << "no model for snapshot " << snapshot->snapshot_id();
          reader_failed = true;
          break;
        }
        if (!check_snapshot(*snapshot, *model, reader_rng)) reader_failed = true;
        ++snapshots_checked;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // leave the writer most of the CPU
        if (std::uniform_int_distribution<int>(0, 9)(reader_rng) == 0) {
          if (kept.size() == 4) {
            if (!check_snapshot(kept.front().first, *kept.front().second, reader_rng)) reader_failed = true;
            kept.erase(kept.begin());
          }
          kept.emplace_back(std::move(*snapshot), std::move(model));
        }
      }
      for (auto& [snapshot, model] : kept) {
        if (!check_snapshot(snapshot, *model, reader_rng)) reader_failed = true;
      }
    });
  }

  std::uint64_t commits = 0, aborts = 0, drops = 0;
  for (std::uint64_t i = 0; i < transactions && !reader_failed && !::testing::Test::HasFailure(); ++i) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn) << txn.error();
    Model working = *committed;
    Writer writer{rng, working};
    writer.transaction(*txn);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const int end = std::uniform_int_distribution<int>(0, 9)(rng);
    if (end < 7) {
      auto next = std::make_shared<const Model>(std::move(working));
      const std::uint64_t id = txn->id();
      const auto oldest = tracker_of(*db).oldest_live_read_transaction();
      versions.publish(id, next, std::min(oldest ? oldest->raw() : last_committed, last_committed));
      auto result = txn->commit();
      ASSERT_TRUE(result) << result.error();
      committed = std::move(next);
      last_committed = id;
      ++commits;
    } else if (end < 9) {
      ASSERT_TRUE(txn->abort());
      ++aborts;
    } else {
      ++drops;  // the transaction is destroyed uncommitted
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(reader_failed);
  if (reader_count > 0) {
    EXPECT_GT(snapshots_checked, 100u);
  }
  EXPECT_GT(commits, transactions / 2);
  EXPECT_GT(aborts + drops, transactions / 10);

  // The clean close and a reopen keep exactly the last commit.
  db = std::unexpected(DatabaseError(DatabaseError::RepairAborted{}));
  EXPECT_EQ(disk->durable_contents().at(9) & 0x02, 0);
  auto reopened = Builder{}.create_with_backend(disk->backend());
  ASSERT_TRUE(reopened) << reopened.error();
  auto snapshot = reopened->begin_read();
  std::mt19937_64 final_rng(seed);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(check_snapshot(*snapshot, *committed, final_rng));
  RecordProperty("commits", static_cast<int>(commits));
  RecordProperty("snapshots_checked", static_cast<int>(snapshots_checked.load()));
}

}  // namespace
}  // namespace pelm::test
