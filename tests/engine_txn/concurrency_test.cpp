// Readers beside a committing writer, on a real file with a tiny read cache and write buffer (so
// the writer spills and readers evict all the time): point lookups and scans of
// every reader must see exactly one committed snapshot, the one it began on, however far the
// writer has moved on, freeing and reusing pages. Each commit's contents are kept as a model; a
// reader finds its snapshot's model through the version the writer stores in key 0.
//
// PELM_STRESS_SECONDS lengthens the run (default 2 s).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "page_store/file_backend.h"
#include "txn_fixture.h"

namespace pelm::test {
namespace {

using namespace std::chrono_literals;
using Model = std::map<std::uint64_t, std::string>;

constexpr TableDefinition<std::uint64_t, std::string_view> kRows("rows");
constexpr std::uint64_t kVersionKey = 0;
constexpr std::uint64_t kKeySpace = 3000;
constexpr int kReaders = 4;

std::chrono::milliseconds run_time() {
  const char* v = std::getenv("PELM_STRESS_SECONDS");
  const long seconds = v ? std::strtol(v, nullptr, 10) : 0;
  return seconds > 0 ? std::chrono::milliseconds(seconds * 1000) : 2000ms;
}

std::string value_for(std::uint64_t key, std::uint64_t version) {
  // 10 to 700 bytes: several entries per leaf, sometimes only a few.
  const std::size_t length = 10 + (key * 7919 + version * 104729) % 690;
  std::string v(length, static_cast<char>('a' + (key + version) % 26));
  v.replace(0, std::min<std::size_t>(length, 20), std::to_string(key) + ":" + std::to_string(version));
  return v.substr(0, length);
}

// The models of every commit, by version.
class Snapshots {
 public:
  void publish(std::uint64_t version, std::shared_ptr<const Model> model) {
    std::lock_guard guard(mutex_);
    models_[version] = std::move(model);
  }
  std::shared_ptr<const Model> find(std::uint64_t version) const {
    std::lock_guard guard(mutex_);
    auto it = models_.find(version);
    return it == models_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<const Model>> models_;
};

class ConcurrencyTest : public TempDirTest {
 protected:
  Database open_small() {
    auto file = FileBackend::open(path());
    EXPECT_TRUE(file.has_value());
    Builder builder;
    builder.read_cache_size = 48 * 4096;
    builder.write_buffer_size = 16 * 4096;
    auto db = builder.create_with_backend(std::move(*file));
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
  }
};

// The reader's checks of one snapshot; false after the first mismatch (reported already).
bool check_snapshot(const ReadTransaction& txn, const Snapshots& snapshots, std::mt19937_64& rng) {
  auto table = txn.open_table(kRows);
  if (!table) {
    ADD_FAILURE() << "open_table: " << table.error();
    return false;
  }
  auto version_text = table->get(kVersionKey);
  if (!version_text || !version_text->has_value()) {
    ADD_FAILURE() << "the version key is missing";
    return false;
  }
  const std::uint64_t version = std::stoull(**version_text);
  const auto model = snapshots.find(version);
  if (!model) {
    ADD_FAILURE() << "version " << version << " was never published";
    return false;
  }
  // Point lookups, present and absent keys alike.
  for (int i = 0; i < 50; ++i) {
    const std::uint64_t key = rng() % kKeySpace + 1;
    auto found = table->get(key);
    if (!found) {
      ADD_FAILURE() << "get: " << found.error();
      return false;
    }
    auto expected = model->find(key);
    const bool present = expected != model->end();
    if (found->has_value() != present || (present && **found != expected->second)) {
      ADD_FAILURE() << "key " << key << " at version " << version << " reads "
                    << (found->has_value() ? "a value" : "nothing") << ", the commit held "
                    << (present ? "a value" : "nothing");
      return false;
    }
  }
  // A scan, whole or stopped early, in key order against the model.
  auto range = table->iter();
  if (!range) {
    ADD_FAILURE() << "iter: " << range.error();
    return false;
  }
  const std::size_t stop_after = rng() % 3 == 0 ? rng() % 200 : model->size();
  auto expected = model->begin();
  std::size_t seen = 0;
  for (auto& item : *range) {
    if (!item) {
      ADD_FAILURE() << "scan: " << item.error();
      return false;
    }
    if (expected == model->end() || item->first != expected->first || item->second != expected->second) {
      ADD_FAILURE() << "scan at version " << version << " yields key " << item->first << " where the commit held "
                    << (expected == model->end() ? std::string("no more") : std::to_string(expected->first));
      return false;
    }
    ++expected;
    if (++seen == stop_after) break;
  }
  if (seen != stop_after && expected != model->end()) {
    ADD_FAILURE() << "scan at version " << version << " ended after " << seen << " of " << model->size();
    return false;
  }
  return true;
}

TEST_F(ConcurrencyTest, ReadersSeeExactlyTheirSnapshotWhileTheWriterCommitsSpillsAndFrees) {
  Snapshots snapshots;
  Model model;
  {
    auto db = open_small();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> checks{0};
    std::uint64_t version = 0;

    // Version 1: a full key space, so the first snapshots have a tree of several levels.
    const auto commit = [&](const std::function<void(Table<std::uint64_t, std::string_view>&)>& change) {
      ++version;
      auto txn = db.begin_write();
      ASSERT_TRUE(txn.has_value()) << txn.error();
      {
        auto table = txn->open_table(kRows);
        ASSERT_TRUE(table.has_value()) << table.error();
        change(*table);
        ASSERT_TRUE(table->insert(kVersionKey, std::to_string(version)).has_value());
      }
      model[kVersionKey] = std::to_string(version);
      snapshots.publish(version, std::make_shared<const Model>(model));
      auto committed = txn->commit();
      ASSERT_TRUE(committed.has_value()) << committed.error();
    };
    commit([&](auto& table) {
      for (std::uint64_t key = 1; key <= kKeySpace; ++key) {
        ASSERT_TRUE(table.insert(key, value_for(key, 1)).has_value());
        model[key] = value_for(key, 1);
      }
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        std::mt19937_64 rng(static_cast<std::uint64_t>(r) + 100);
        // An old snapshot held across many checks keeps its pages from being reused.
        std::optional<ReadTransaction> held;
        while (!stop.load()) {
          if (!held || rng() % 8 == 0) {
            auto txn = db.begin_read();
            if (!txn) {
              ADD_FAILURE() << "begin_read: " << txn.error();
              break;
            }
            held.emplace(std::move(*txn));
          }
          if (!check_snapshot(*held, snapshots, rng)) {
            stop = true;
            break;
          }
          ++checks;
        }
      });
    }

    // The writer: inserts, rewrites and removes, small and large transactions.
    std::mt19937_64 rng(7);
    const auto deadline = std::chrono::steady_clock::now() + run_time();
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
      const std::size_t changes = rng() % 10 == 0 ? 400 : 1 + rng() % 20;
      commit([&](auto& table) {
        for (std::size_t i = 0; i < changes; ++i) {
          const std::uint64_t key = rng() % kKeySpace + 1;
          if (rng() % 3 == 0) {
            ASSERT_TRUE(table.remove(key).has_value());
            model.erase(key);
          } else {
            ASSERT_TRUE(table.insert(key, value_for(key, version)).has_value());
            model[key] = value_for(key, version);
          }
        }
      });
      if (::testing::Test::HasFatalFailure()) break;
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(version, 2u);
    EXPECT_GT(checks.load(), 0u);
  }

  // What the last commit left is what the file holds after a reopen.
  auto db = open_small();
  auto txn = db.begin_read();
  ASSERT_TRUE(txn.has_value());
  std::mt19937_64 rng(1);
  EXPECT_TRUE(check_snapshot(*txn, snapshots, rng));
  auto table = txn->open_table(kRows);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->len(), model.size());
}

}  // namespace
}  // namespace pelm::test
