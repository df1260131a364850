// The engine comparison: pelm against LMDB, SQLite and RocksDB (each when it was found at build
// time), on the same machine and file system in one run, every engine at its full-durability
// setting. One benchmark per engine runs every workload on fresh files and reports each figure
// as a counter; the run ends with a table of pelm's figures over each peer's.
//
// Workloads: a bulk insert of ROWS pairs (16-byte keys, 100-byte values) in one transaction, in
// random and in sequential key order; COMMITS durable commits of one put each; random point reads
// on 1 and on 8 threads; a full scan right after reopening and a second one; the corpus import
// shape (92,252 rows of 8-byte keys to texts, one transaction); the file size after the bulk
// insert and after deleting half the keys and inserting them again. Taking turns with each
// engine's commits, the floor of a durable commit on the same file system: 4 KiB pwrite +
// fdatasync on one file, and the same with five scattered 4 KiB pages per sync (what a one-put
// commit of a copy-on-write tree writes: the header and four pages); each engine's commits are
// shown as a ratio to the floors measured beside them. The table ends with pelm's goals against
// the peers and the floor, each marked met or missed.
//
// Environment: KVBENCH_ROWS (1,000,000), KVBENCH_COMMITS (10,000), KVBENCH_READS per thread
// (300,000), KVBENCH_DIR (the directory for the files: use one on the real disk, not tmpfs).
// A smoke run: KVBENCH_ROWS=20000 KVBENCH_COMMITS=200 KVBENCH_READS=20000 engine_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "kv_engine.h"

namespace kvbench {
namespace {

using Clock = std::chrono::steady_clock;
using Factory = std::unique_ptr<Engine> (*)(const std::filesystem::path&);

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

const std::uint64_t kRows = env_or("KVBENCH_ROWS", 1000000);
const std::uint64_t kCommits = env_or("KVBENCH_COMMITS", 10000);
const std::uint64_t kReads = env_or("KVBENCH_READS", 300000);
constexpr std::uint64_t kImportRows = 92252;

Bytes key16(std::uint64_t i) {
  Bytes k(16);
  const std::uint64_t mixed = i * 0x9E3779B97F4A7C15ull;
  for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(mixed >> (56 - 8 * b));
  for (int b = 0; b < 8; ++b) k[8 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
  return k;
}

Bytes key8(std::uint64_t i) {
  Bytes k(8);
  for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
  return k;
}

const Bytes kValue(100, 0x5A);

std::filesystem::path scratch_base() {
  const char* base = std::getenv("KVBENCH_DIR");
  return base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
}

// The file system holding `dir`, by name where it is a common one: a tmpfs run measures no disk.
std::string file_system_of(const std::filesystem::path& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x794C7630: return "overlayfs";
    default: return fmt::format("type {:#x}", static_cast<unsigned long>(fs.f_type));
  }
}

struct Scratch {
  explicit Scratch(const std::string& name) {
    dir = scratch_base() / fmt::format("kvbench_{}_{}", ::getpid(), name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Lookups per second over `threads` threads, each with its own reader.
double read_rate(Engine& engine, const std::vector<Bytes>& keys, int threads) {
  std::vector<std::thread> pool;
  std::vector<long> found(static_cast<std::size_t>(threads), 0);
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto reader = engine.reader();
      std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 1);
      long hits = 0;
      for (std::uint64_t i = 0; i < kReads; ++i) hits += reader->get(keys[rng() % keys.size()]) >= 0;
      found[static_cast<std::size_t>(t)] = hits;
    });
  }
  for (auto& th : pool) th.join();
  const double elapsed = seconds_since(start);
  for (long hits : found) {
    if (hits != static_cast<long>(kReads)) std::fprintf(stderr, "%s: a lookup missed\n", engine.name().c_str());
  }
  return static_cast<double>(kReads) * threads / elapsed;
}

struct Figure {
  const char* key;
  const char* label;
  bool higher_is_better;
};

constexpr Figure kFigures[] = {
    {"bulk_random", "bulk insert, random order (rows/s)", true},
    {"bulk_sequential", "bulk insert, sequential order (rows/s)", true},
    {"commits", "durable single-put commits (commits/s)", true},
    {"reads_1t", "random point reads, 1 thread (reads/s)", true},
    {"reads_8t", "random point reads, 8 threads (reads/s)", true},
    {"scan", "full scan, first after reopening (rows/s)", true},
    {"scan_warm", "full scan, second pass (rows/s)", true},
    {"import", "92,252-row u64 -> text import (rows/s)", true},
    {"size_bulk", "file size after the bulk insert (MiB)", false},
    {"size_churn", "file size after deleting half and reinserting (MiB)", false},
    {"floor_1", "floor beside it: 4 KiB pwrite + fdatasync (syncs/s)", true},
    {"floor_5", "floor beside it: 5 scattered 4 KiB + fdatasync (syncs/s)", true},
};

// What pelm aims for against each peer: ours / theirs at least `min_ratio`.
struct Goal {
  const char* key;
  const char* peer;
  double min_ratio;
};

constexpr Goal kGoals[] = {
    {"bulk_random", "LMDB", 0.5},       {"bulk_random", "SQLite", 1.5}, {"bulk_sequential", "LMDB", 0.5},
    {"bulk_sequential", "SQLite", 1.5}, {"commits", "LMDB", 1.0},       {"commits", "SQLite", 1.0},
    {"reads_1t", "LMDB", 0.77},         {"reads_1t", "SQLite", 2.0},    {"reads_8t", "LMDB", 0.77},
    {"reads_8t", "SQLite", 2.0},        {"scan", "LMDB", 0.8},          {"scan_warm", "LMDB", 1.0},
};
constexpr double kCommitFloorGoal = 0.85;  // pelm's commits over the one-page floor beside them
constexpr double kReadScalingGoal = 6.0;   // 8 threads over 1 thread

std::map<std::string, std::map<std::string, double>>& results() {
  static std::map<std::string, std::map<std::string, double>> r;
  return r;
}

// The floor of a durable commit on this file system: a file on which each sync follows `pages`
// scattered 4 KiB writes. One page is what one durable commit can at best reach.
class SyncedWrites {
 public:
  SyncedWrites(const std::filesystem::path& dir, int pages) : pages_(pages) {
    const auto file = dir / fmt::format("floor_{}", pages);
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // The file has its length and blocks before the loop, so each sync writes data only.
    std::vector<std::uint8_t> whole(kSpan, 0);
    ok_ = fd_ >= 0 && ::pwrite(fd_, whole.data(), whole.size(), 0) == static_cast<ssize_t>(kSpan) && ::fsync(fd_) == 0;
  }
  SyncedWrites(const SyncedWrites&) = delete;
  SyncedWrites& operator=(const SyncedWrites&) = delete;
  ~SyncedWrites() {
    if (fd_ >= 0) ::close(fd_);
  }

  // `count` more syncs; their time is added to seconds().
  void run(std::uint64_t count) {
    const auto start = Clock::now();
    for (std::uint64_t i = 0; ok_ && i < count; ++i, ++done_) {
      block_[done_ % kBlock] = static_cast<std::uint8_t>(done_);
      for (int p = 0; ok_ && p < pages_; ++p) {
        // The header at 0, the other pages spread over the file as a small database's are.
        const std::size_t offset = p == 0 ? 0 : (kSpan / pages_ * p + kBlock * (done_ % 7)) / kBlock * kBlock;
        ok_ = ::pwrite(fd_, block_.data(), kBlock, static_cast<off_t>(offset)) == static_cast<ssize_t>(kBlock);
      }
      ok_ = ok_ && ::fdatasync(fd_) == 0;
    }
    seconds_ += seconds_since(start);
  }
  // Syncs per second so far; 0 when a call failed.
  double rate() const { return ok_ && seconds_ > 0 ? static_cast<double>(done_) / seconds_ : 0; }

 private:
  static constexpr std::size_t kBlock = 4096;
  static constexpr std::size_t kSpan = 1 << 20;
  int pages_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<std::uint8_t> block_ = std::vector<std::uint8_t>(kBlock, 0xA5);
  std::uint64_t done_ = 0;
  double seconds_ = 0;
};

void run_engine(benchmark::State& state, std::string name, Factory open) {
  std::map<std::string, double> figures;
  for (auto _ : state) {
    std::vector<Bytes> keys;
    keys.reserve(kRows);
    for (std::uint64_t i = 0; i < kRows; ++i) keys.push_back(key16(i));
    const auto value = [](std::size_t) { return View(kValue); };
    {
      Scratch scratch(name + "_random");
      {
        auto engine = open(scratch.dir);
        auto start = Clock::now();
        engine->put_all(keys, value);
        figures["bulk_random"] = static_cast<double>(kRows) / seconds_since(start);
        figures["size_bulk"] = static_cast<double>(engine->close_and_size()) / (1 << 20);
      }
      auto engine = open(scratch.dir);
      auto start = Clock::now();
      const std::uint64_t scanned = engine->scan();
      figures["scan"] = static_cast<double>(scanned) / seconds_since(start);
      if (scanned != kRows) state.SkipWithError("the scan missed rows");
      // Again, now that the engine's own cache (pelm's, SQLite's, RocksDB's) holds the pages.
      start = Clock::now();
      figures["scan_warm"] = static_cast<double>(engine->scan()) / seconds_since(start);
      figures["reads_1t"] = read_rate(*engine, keys, 1);
      figures["reads_8t"] = read_rate(*engine, keys, 8);
      std::vector<Bytes> half;
      for (std::uint64_t i = 0; i < kRows; i += 2) half.push_back(keys[i]);
      engine->remove_all(half);
      engine->put_all(half, value);
      figures["size_churn"] = static_cast<double>(engine->close_and_size()) / (1 << 20);
    }
    {
      Scratch scratch(name + "_sequential");
      std::vector<Bytes> sorted = keys;
      std::sort(sorted.begin(), sorted.end());
      auto engine = open(scratch.dir);
      auto start = Clock::now();
      engine->put_all(sorted, value);
      figures["bulk_sequential"] = static_cast<double>(kRows) / seconds_since(start);
      (void)engine->close_and_size();
    }
    {
      // Commits and the floors take turns in short blocks, so that whatever else the machine's
      // disk is doing weighs on all three alike and their ratios hold.
      Scratch scratch(name + "_commits");
      SyncedWrites floor_1(scratch.dir, 1);
      SyncedWrites floor_5(scratch.dir, 5);
      auto engine = open(scratch.dir);
      constexpr std::uint64_t kBlock = 50;
      double seconds = 0;
      for (std::uint64_t done = 0; done < kCommits;) {
        const std::uint64_t n = std::min(kBlock, kCommits - done);
        floor_1.run(n / 2 + 1);
        floor_5.run(n / 2 + 1);
        const auto start = Clock::now();
        for (std::uint64_t i = 0; i < n; ++i, ++done) engine->put_one(keys[done % keys.size()], kValue);
        seconds += seconds_since(start);
      }
      figures["commits"] = static_cast<double>(kCommits) / seconds;
      figures["floor_1"] = floor_1.rate();
      figures["floor_5"] = floor_5.rate();
      (void)engine->close_and_size();
    }
    {
      Scratch scratch(name + "_import");
      std::vector<Bytes> ids;
      std::vector<std::string> texts;
      for (std::uint64_t i = 0; i < kImportRows; ++i) {
        ids.push_back(key8(i));
        texts.push_back(fmt::format("question {} about something worth asking?{}answer {}", i, '\0',
                                    std::string(40 + i % 120, 'a')));
      }
      auto engine = open(scratch.dir);
      auto start = Clock::now();
      engine->put_all(ids, [&](std::size_t i) {
        return View(reinterpret_cast<const std::uint8_t*>(texts[i].data()), texts[i].size());
      });
      figures["import"] = static_cast<double>(kImportRows) / seconds_since(start);
      (void)engine->close_and_size();
    }
  }
  for (const auto& [key, v] : figures) state.counters[key] = v;
  results()[name] = figures;
}

void print_table() {
  const auto& r = results();
  if (!r.contains("pelm")) return;
  const auto& ours = r.at("pelm");
  std::vector<std::string> peers;
  for (const auto& [name, _] : r) {
    if (name != "pelm") peers.push_back(name);
  }
  std::string header = fmt::format("\n{:<52} {:>12}", "figure", "pelm");
  for (const auto& p : peers) header += fmt::format(" {:>12} {:>11}", p, "pelm/" + p);
  fmt::print("{}\n", header);
  for (const Figure& f : kFigures) {
    // Rates are whole numbers; sizes keep a decimal so that a small run still shows them.
    const int decimals = f.higher_is_better ? 0 : 1;
    std::string line = fmt::format("{:<52} {:>12.{}f}", f.label, ours.at(f.key), decimals);
    for (const auto& p : peers) {
      const double theirs = r.at(p).at(f.key);
      line += fmt::format(" {:>12.{}f} {:>11.2f}", theirs, decimals, ours.at(f.key) / theirs);
    }
    fmt::print("{}\n", line);
  }
  for (const char* floor : {"floor_1", "floor_5"}) {
    std::string line = fmt::format("{:<52} {:>12.2f}", fmt::format("durable commits / {}", floor),
                                   ours.at("commits") / ours.at(floor));
    for (const auto& p : peers) line += fmt::format(" {:>12.2f} {:>11}", r.at(p).at("commits") / r.at(p).at(floor), "");
    fmt::print("{}\n", line);
  }
  const double scaling = ours.at("reads_8t") / ours.at("reads_1t");
  fmt::print("{:<52} {:>12.2f}\n", "pelm reads, 8 threads / 1 thread", scaling);
  fmt::print("(sizes: lower is better; every other figure: higher is better)\n\ngoals\n");
  for (const Goal& g : kGoals) {
    if (!r.contains(g.peer)) continue;
    const double ratio = ours.at(g.key) / r.at(g.peer).at(g.key);
    fmt::print("  {:<18} pelm/{:<7} >= {:<4.2f} {:>6.2f}  {}\n", g.key, g.peer, g.min_ratio, ratio,
               ratio >= g.min_ratio ? "met" : "MISSED");
  }
  const double floor_ratio = ours.at("commits") / ours.at("floor_1");
  fmt::print("  {:<18} {:<12} >= {:<4.2f} {:>6.2f}  {}\n", "commits", "/ floor_1", kCommitFloorGoal, floor_ratio,
             floor_ratio >= kCommitFloorGoal ? "met" : "MISSED");
  fmt::print("  {:<18} {:<12} >= {:<4.2f} {:>6.2f}  {}\n", "reads_8t", "/ reads_1t", kReadScalingGoal, scaling,
             scaling >= kReadScalingGoal ? "met" : "MISSED");
}

}  // namespace
}  // namespace kvbench

int main(int argc, char** argv) {
  using namespace kvbench;
  benchmark::RegisterBenchmark("Engine/pelm", run_engine, std::string("pelm"), &open_pelm)
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
#ifdef KVBENCH_LMDB
  benchmark::RegisterBenchmark("Engine/LMDB", run_engine, std::string("LMDB"), &open_lmdb)
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
#endif
#ifdef KVBENCH_SQLITE
  benchmark::RegisterBenchmark("Engine/SQLite", run_engine, std::string("SQLite"), &open_sqlite)
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
#endif
#ifdef KVBENCH_ROCKSDB
  benchmark::RegisterBenchmark("Engine/RocksDB", run_engine, std::string("RocksDB"), &open_rocksdb)
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("kvbench_dir", scratch_base().string());
  benchmark::AddCustomContext("kvbench_fs", file_system_of(scratch_base()));
  benchmark::AddCustomContext("kvbench_sizes",
                              fmt::format("rows={} commits={} reads/thread={}", kRows, kCommits, kReads));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  return 0;
}
