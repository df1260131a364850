// Shared pieces of the recovery tests: a backend that reports every data sync before it happens
// (the moments a power cut can fall between), a model of the user tables with a random workload
// generator, and the checks an open after a crash must pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database_access.h"
#include "pelm/database.h"
#include "repair.h"
#include "pelm/testing/simulated_disk.h"

namespace pelm::test {

using Bytes = std::vector<std::uint8_t>;
using Text = std::string_view;
using testing::DiskOp;
using testing::PendingChunk;
using testing::SimulatedDisk;

// A backend over a SimulatedDisk that calls `before_sync` with the disk before every data sync:
// the disk then holds exactly what a power cut during that sync may leave (its durable contents
// plus any subset of the pending writes).
class SyncObservingBackend final : public StorageBackend {
 public:
  using Hook = std::function<void(SimulatedDisk&)>;
  SyncObservingBackend(std::shared_ptr<SimulatedDisk> disk, Hook before_sync)
      : disk_(std::move(disk)), inner_(disk_->backend()), before_sync_(std::move(before_sync)) {}

  std::string describe() const override { return "SyncObservingBackend"; }
  std::expected<std::uint64_t, IoError> len() override { return inner_->len(); }
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::size_t len) override {
    return inner_->read(offset, len);
  }
  std::expected<void, IoError> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  std::expected<void, IoError> sync_data(bool eventual) override {
    if (before_sync_) before_sync_(*disk_);
    return inner_->sync_data(eventual);
  }
  std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return inner_->write(offset, data);
  }

 private:
  std::shared_ptr<SimulatedDisk> disk_;
  std::unique_ptr<StorageBackend> inner_;
  Hook before_sync_;
};

// ---- the model ----

// Table name to its rows; a table present with no rows exists and is empty.
using Model = std::map<std::string, std::map<std::string, std::string>>;

inline constexpr const char* kTables[] = {"alpha", "beta", "gamma", "delta"};

struct Op {
  enum class Kind : std::uint8_t { Put, Remove, Touch } kind;  // Touch: open (create) the table only
  std::string table;
  std::string key;
  std::string value;
};

struct Txn {
  std::vector<Op> ops;
  bool abort = false;  // rolled back instead of committed
};

// Random transactions over a few tables: inserts, overwrites, deletes and table creation, with
// values from a few bytes to a few pages, so that files grow, shrink and reuse pages.
class Workload {
 public:
  explicit Workload(std::uint64_t seed, std::uint32_t key_space = 160) : rng_(seed), key_space_(key_space) {}

  Txn next() {
    Txn txn;
    txn.abort = chance(12);
    const int ops = 1 + static_cast<int>(below(chance(20) ? 60 : 12));
    for (int i = 0; i < ops; ++i) {
      Op op;
      op.table = kTables[below(chance(10) ? 4 : 2)];
      op.key = fmt::format("k{:04}", below(key_space_));
      const auto roll = below(100);
      if (roll < 8) {
        op.kind = Op::Kind::Touch;
      } else if (roll < 30) {
        op.kind = Op::Kind::Remove;
      } else {
        op.kind = Op::Kind::Put;
        const std::size_t len = chance(10) ? 1000 + below(9000) : 1 + below(120);
        op.value = std::string(len, static_cast<char>('a' + below(26)));
        op.value.replace(0, std::min(len, op.key.size()), op.key.substr(0, std::min(len, op.key.size())));
      }
      txn.ops.push_back(std::move(op));
    }
    return txn;
  }

  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(std::uint64_t percent) { return below(100) < percent; }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::uint32_t key_space_;
};

inline void apply_txn(Model& model, const Txn& txn) {
  if (txn.abort) return;
  for (const Op& op : txn.ops) {
    auto& rows = model[op.table];
    if (op.kind == Op::Kind::Put) rows[op.key] = op.value;
    if (op.kind == Op::Kind::Remove) rows.erase(op.key);
  }
}

// Runs the transaction; false (with the error) when any step failed.
inline std::expected<void, std::string> run(const Database& db, const Txn& txn) {
  auto w = db.begin_write();
  if (!w) return std::unexpected(w.error().to_string());
  for (const Op& op : txn.ops) {
    auto t = w->open_table<Text, Text>(op.table);
    if (!t) return std::unexpected(t.error().to_string());
    if (op.kind == Op::Kind::Put) {
      if (auto r = t->insert(op.key, op.value); !r) return std::unexpected(r.error().to_string());
    } else if (op.kind == Op::Kind::Remove) {
      if (auto r = t->remove(op.key); !r) return std::unexpected(r.error().to_string());
    }
  }
  if (txn.abort) {
    if (auto r = w->abort(); !r) return std::unexpected(r.error().to_string());
    return {};
  }
  if (auto r = w->commit(); !r) return std::unexpected(r.error().to_string());
  return {};
}

// Everything the user tables of the last commit hold, or the first error met.
inline std::expected<Model, std::string> read_all(const Database& db) {
  auto r = db.begin_read();
  if (!r) return std::unexpected(r.error().to_string());
  Model model;
  for (const char* name : kTables) {
    auto t = r->open_table<Text, Text>(name);
    if (!t) {
      if (t.error().is<TableError::TableDoesNotExist>()) continue;
      return std::unexpected(t.error().to_string());
    }
    auto& rows = model[name];
    auto range = t->iter();
    if (!range) return std::unexpected(range.error().to_string());
    for (auto& item : *range) {
      if (!item) return std::unexpected(item.error().to_string());
      rows.emplace(item->first, item->second);
    }
    if (rows.size() != t->len())
      return std::unexpected(fmt::format("table {} counts {} rows, holds {}", name, t->len(), rows.size()));
  }
  return model;
}

inline std::string describe(const Model& model) {
  std::string out;
  for (const auto& [table, rows] : model) {
    out += fmt::format("{}: {} rows;", table, rows.size());
  }
  return out;
}

// Which of the candidate states the database holds, or an explanation.
inline std::expected<std::size_t, std::string> matching_state(const Database& db,
                                                              const std::vector<const Model*>& allowed) {
  auto got = read_all(db);
  if (!got) return std::unexpected("reading failed: " + got.error());
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (*got == *allowed[i]) return i;
  }
  std::string text = "holds " + describe(*got) + " expected one of";
  for (const Model* m : allowed) text += " [" + describe(*m) + "]";
  return std::unexpected(text);
}

// The open after a crash: the database holds one of the allowed states exactly, every tree
// passes its checksums, and a further transaction commits and survives a clean close. Returns
// the state it held, or what went wrong.
struct RecoveryOutcome {
  std::size_t state = 0;
  bool repaired = false;
};

using Opener = std::function<std::expected<Database, DatabaseError>(const Builder&)>;

inline Opener opener(const std::shared_ptr<SimulatedDisk>& disk) {
  return [disk](const Builder& b) { return b.create_with_backend(disk->backend()); };
}

inline std::expected<RecoveryOutcome, std::string> check_recovery(const Opener& open,
                                                                  const std::vector<const Model*>& allowed,
                                                                  Model* final_state = nullptr) {
  RecoveryOutcome outcome;
  Builder builder;
  builder.repair_callback = [&](RepairProgress&) { outcome.repaired = true; };
  Model after;
  {
    auto db = open(builder);
    if (!db) return std::unexpected("open failed: " + db.error().to_string());
    auto state = matching_state(*db, allowed);
    if (!state) return std::unexpected(state.error());
    outcome.state = *state;
    auto verified = detail::verify_primary_checksums(detail::Access::mem(*db));
    if (!verified || !*verified) return std::unexpected("the trees fail their checksums after the open");
    after = *allowed[*state];
    Txn marker;
    marker.ops.push_back(Op{Op::Kind::Put, "alpha", "zz-after-recovery", fmt::format("marker {}", after.size())});
    if (auto r = run(*db, marker); !r) return std::unexpected("a commit after the open failed: " + r.error());
    apply_txn(after, marker);
  }
  auto db = open(Builder{});
  if (!db) return std::unexpected("the reopen after a clean close failed: " + db.error().to_string());
  auto state = matching_state(*db, {&after});
  if (!state) return std::unexpected("after the clean close: " + state.error());
  if (final_state) *final_state = std::move(after);
  return outcome;
}

}  // namespace pelm::test
