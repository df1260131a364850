// The engine comparison: pelm against LMDB, SQLite and RocksDB (each when it was found at build
// time), on the same machine and file system in one run, every engine at its full-durability
// setting. One benchmark per engine runs the bulk inserts, the import and the sizes on fresh
// files and reports each figure as a counter; the run ends with a table of pelm's figures over
// each peer's.
//
// Workloads: a bulk insert of ROWS pairs (16-byte keys, 100-byte values) in one transaction, in
// random and in sequential key order; COMMITS durable commits of one put each; random point reads
// on 1 and on 8 threads; a full scan right after reopening and a second one; the corpus import
// shape (92,252 rows of 8-byte keys to texts, one transaction); the file size after the bulk
// insert and after deleting half the keys and inserting them again.
//
// The commits are one benchmark of their own (Engine/commits) in which every engine and the two
// floors of a durable commit on the same file system (4 KiB pwrite + fdatasync on one file, and
// five scattered 4 KiB pages per sync, what a one-put commit of a copy-on-write tree writes: the
// header and four pages) take turns in blocks of 50, so that disk load from other processes weighs
// on all of them alike. The goals take the totals of the turns (SQLite's checkpoints, one every
// 1,000 commits, belong to its commit cost); the medians of the rounds' side-by-side ratios are
// shown beside them, and leave such rare slow rounds out.
//
// The scans and point reads are one benchmark of their own too (Engine/scans_and_reads): each
// engine's file of ROWS random-order pairs is built once, then for SCAN_ROUNDS rounds every engine
// in turn (the first one moving on by one each round) is reopened, scanned twice (the first scan
// after reopening, then a second pass in the same open), read on 1 and on 8 threads, and closed.
// Those figures are the medians of the rounds' rates, and their pelm/peer ratios (in the main
// table and the goals) the medians of the rounds' side-by-side ratios, as is pelm's 8 threads /
// 1 thread: one engine measured minutes after another swung by half on this shared machine.
// The table ends with pelm's goals against the peers and the floor, each marked met or missed.
//
// Environment: KVBENCH_ROWS (1,000,000), KVBENCH_COMMITS (10,000), KVBENCH_READS per thread
// (300,000, spread over the rounds), KVBENCH_SCAN_ROUNDS (7), KVBENCH_DIR (the directory for the
// files: use one on the real disk, not tmpfs).
// A smoke run: KVBENCH_ROWS=20000 KVBENCH_COMMITS=200 KVBENCH_READS=20000 engine_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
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
const std::uint64_t kScanRounds = std::max<std::uint64_t>(1, env_or("KVBENCH_SCAN_ROUNDS", 7));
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

// Lookups per second over `threads` threads, each with its own reader doing `reads` lookups.
double read_rate(Engine& engine, const std::vector<Bytes>& keys, int threads, std::uint64_t reads) {
  std::vector<std::thread> pool;
  std::vector<long> found(static_cast<std::size_t>(threads), 0);
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto reader = engine.reader();
      std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 1);
      long hits = 0;
      for (std::uint64_t i = 0; i < reads; ++i) hits += reader->get(keys[rng() % keys.size()]) >= 0;
      found[static_cast<std::size_t>(t)] = hits;
    });
  }
  for (auto& th : pool) th.join();
  const double elapsed = seconds_since(start);
  for (long hits : found) {
    if (hits != static_cast<long>(reads)) std::fprintf(stderr, "%s: a lookup missed\n", engine.name().c_str());
  }
  return static_cast<double>(reads) * threads / elapsed;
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

struct EngineEntry {
  std::string name;
  Factory open;
};

// Every engine compiled in, pelm first.
const std::vector<EngineEntry>& engine_list() {
  static const std::vector<EngineEntry> list{
      {"pelm", &open_pelm},
#ifdef KVBENCH_LMDB
      {"LMDB", &open_lmdb},
#endif
#ifdef KVBENCH_SQLITE
      {"SQLite", &open_sqlite},
#endif
#ifdef KVBENCH_ROCKSDB
      {"RocksDB", &open_rocksdb},
#endif
  };
  return list;
}

std::map<std::string, std::map<std::string, double>>& results() {
  static std::map<std::string, std::map<std::string, double>> r;
  return r;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The ratios a[i] / b[i] of the rounds both measured.
std::vector<double> round_ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (b[i] > 0) ratios.push_back(a[i] / b[i]);
  }
  return ratios;
}

// The commit turns: per contender (each engine, then floor_1 and floor_5) its total rate and its
// rate in each round.
struct CommitTurns {
  struct Contender {
    std::string name;
    double rate = 0;  // 0 when it failed
    std::vector<double> round_rates;
  };
  std::vector<Contender> contenders;
  std::uint64_t block = 0;
  std::string load_before, load_after;

  const Contender* find(std::string_view name) const {
    for (const auto& c : contenders) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
  // The median over the rounds of a's rate over b's in the same round.
  static double median_ratio(const Contender& a, const Contender& b) {
    return median(round_ratios(a.round_rates, b.round_rates));
  }
};

CommitTurns& commit_turns() {
  static CommitTurns t;
  return t;
}

// The figures the scan and read turns measure, in the order they run in each turn.
constexpr const char* kTurnFigures[] = {"scan", "scan_warm", "reads_1t", "reads_8t"};

// The scan and read turns: per engine and figure, its rate in each round (in the same rounds for
// every engine, so rates at one index were measured side by side).
struct ScanTurns {
  std::vector<std::string> engines;
  std::map<std::string, std::map<std::string, std::vector<double>>> rates;
  std::uint64_t rounds = 0;
  std::uint64_t reads = 0;  // per thread and round
  std::string load_before, load_after;

  const std::vector<double>* find(const std::string& engine, const std::string& key) const {
    const auto e = rates.find(engine);
    if (e == rates.end()) return nullptr;
    const auto f = e->second.find(key);
    return f == e->second.end() ? nullptr : &f->second;
  }
};

ScanTurns& scan_turns() {
  static ScanTurns t;
  return t;
}

// The 1, 5 and 15 minute load averages.
std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  double one = 0, five = 0, fifteen = 0;
  const bool read = std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) == 3;
  std::fclose(f);
  return read ? fmt::format("{:.1f} {:.1f} {:.1f}", one, five, fifteen) : "?";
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
      // The scans and reads of this file are measured in Engine/scans_and_reads, beside the peers.
      auto engine = open(scratch.dir);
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
  for (const auto& [key, v] : figures) results()[name][key] = v;
}

// Every engine's durable one-put commits and the two floors, in turns of one block each, round
// after round; the first contender of a round moves on by one each round, so none always follows
// the same one.
void run_commits(benchmark::State& state) {
  constexpr std::uint64_t kBlock = 50;
  for (auto _ : state) {
    Scratch scratch("commits");
    std::vector<Bytes> keys;
    keys.reserve(kCommits);
    for (std::uint64_t i = 0; i < kCommits; ++i) keys.push_back(key16(i));

    struct Turn {
      Turn(std::string n, std::function<void(std::uint64_t)> r) : name(std::move(n)), run(std::move(r)) {}
      std::string name;
      std::function<void(std::uint64_t)> run;  // this many more commits or syncs
      std::uint64_t done = 0;
      double seconds = 0;
      std::vector<double> round_rates;
    };
    std::vector<std::unique_ptr<Engine>> engines;
    std::vector<Turn> turns;
    for (const EngineEntry& e : engine_list()) {
      const auto dir = scratch.dir / e.name;
      std::filesystem::create_directories(dir);
      engines.push_back(e.open(dir));
      Engine* engine = engines.back().get();
      turns.emplace_back(e.name, [engine, &keys, next = std::uint64_t{0}](std::uint64_t n) mutable {
        for (std::uint64_t i = 0; i < n; ++i, ++next) engine->put_one(keys[next % keys.size()], kValue);
      });
    }
    SyncedWrites floor_1(scratch.dir, 1);
    SyncedWrites floor_5(scratch.dir, 5);
    turns.emplace_back("floor_1", [&](std::uint64_t n) { floor_1.run(n); });
    turns.emplace_back("floor_5", [&](std::uint64_t n) { floor_5.run(n); });

    CommitTurns& out = commit_turns();
    out = CommitTurns{};
    out.block = kBlock;
    out.load_before = load_average();
    for (std::uint64_t round = 0; round * kBlock < kCommits; ++round) {
      const std::uint64_t n = std::min(kBlock, kCommits - round * kBlock);
      for (std::size_t k = 0; k < turns.size(); ++k) {
        Turn& t = turns[(round + k) % turns.size()];
        const auto start = Clock::now();
        t.run(n);
        const double s = seconds_since(start);
        t.seconds += s;
        t.done += n;
        t.round_rates.push_back(s > 0 ? static_cast<double>(n) / s : 0);
      }
    }
    out.load_after = load_average();
    for (auto& engine : engines) (void)engine->close_and_size();

    for (Turn& t : turns) {
      double rate = t.seconds > 0 ? static_cast<double>(t.done) / t.seconds : 0;
      if (t.name == "floor_1" && floor_1.rate() == 0) rate = 0;
      if (t.name == "floor_5" && floor_5.rate() == 0) rate = 0;
      state.counters[t.name] = rate;
      if (!t.name.starts_with("floor_")) results()[t.name]["commits"] = rate;
      out.contenders.push_back({t.name, rate, std::move(t.round_rates)});
    }
  }
}

// Every engine's scans and point reads, in turns: each engine's file is built once, then in each
// round every engine is reopened, scanned twice and read on 1 and on 8 threads, the first engine
// of a round moving on by one each round.
void run_scans_and_reads(benchmark::State& state) {
  for (auto _ : state) {
    Scratch scratch("scans");
    std::vector<Bytes> keys;
    keys.reserve(kRows);
    for (std::uint64_t i = 0; i < kRows; ++i) keys.push_back(key16(i));
    const auto& list = engine_list();
    std::vector<std::filesystem::path> dirs;
    for (const EngineEntry& e : list) {
      dirs.push_back(scratch.dir / e.name);
      std::filesystem::create_directories(dirs.back());
      auto engine = e.open(dirs.back());
      engine->put_all(keys, [](std::size_t) { return View(kValue); });
      (void)engine->close_and_size();
    }

    ScanTurns& out = scan_turns();
    out = ScanTurns{};
    out.rounds = kScanRounds;
    out.reads = std::max<std::uint64_t>(1, kReads / kScanRounds);
    out.load_before = load_average();
    bool missed = false;
    for (std::uint64_t round = 0; round < kScanRounds; ++round) {
      for (std::size_t k = 0; k < list.size(); ++k) {
        const std::size_t i = (round + k) % list.size();
        auto& rates = out.rates[list[i].name];
        auto engine = list[i].open(dirs[i]);
        auto start = Clock::now();
        const std::uint64_t scanned = engine->scan();
        rates["scan"].push_back(static_cast<double>(scanned) / seconds_since(start));
        // Again, now that the engine's own cache (pelm's, SQLite's, RocksDB's) holds the pages.
        start = Clock::now();
        const std::uint64_t rescanned = engine->scan();
        rates["scan_warm"].push_back(static_cast<double>(rescanned) / seconds_since(start));
        missed = missed || scanned != kRows || rescanned != kRows;
        rates["reads_1t"].push_back(read_rate(*engine, keys, 1, out.reads));
        rates["reads_8t"].push_back(read_rate(*engine, keys, 8, out.reads));
        (void)engine->close_and_size();
      }
    }
    out.load_after = load_average();
    if (missed) state.SkipWithError("a scan missed rows");

    for (const EngineEntry& e : list) {
      out.engines.push_back(e.name);
      for (const char* key : kTurnFigures) {
        const double m = median(*out.find(e.name, key));
        state.counters[e.name + "_" + key] = m;
        results()[e.name][key] = m;
      }
    }
  }
}

// A figure, when the run measured it.
std::optional<double> figure(const std::string& engine, const std::string& key) {
  const auto& r = results();
  const auto e = r.find(engine);
  if (e == r.end()) return std::nullopt;
  const auto f = e->second.find(key);
  if (f == e->second.end()) return std::nullopt;
  return f->second;
}

// pelm's figure over a peer's: for the scans and reads the median of the rounds' side-by-side
// ratios, for the rest the ratio of the two figures.
std::optional<double> pelm_over(const std::string& peer, const std::string& key) {
  const ScanTurns& t = scan_turns();
  if (const auto* ours = t.find("pelm", key), *theirs = t.find(peer, key); ours && theirs) {
    return median(round_ratios(*ours, *theirs));
  }
  const auto ours = figure("pelm", key);
  const auto theirs = figure(peer, key);
  if (!ours || !theirs) return std::nullopt;
  return *ours / *theirs;
}

// An engine's reads on 8 threads over its reads on 1 thread, the median of the rounds' ratios.
std::optional<double> read_scaling(const std::string& engine) {
  const ScanTurns& t = scan_turns();
  const auto* one = t.find(engine, "reads_1t");
  const auto* eight = t.find(engine, "reads_8t");
  if (one == nullptr || eight == nullptr) return std::nullopt;
  return median(round_ratios(*eight, *one));
}

void print_scan_turns() {
  const ScanTurns& t = scan_turns();
  if (t.find("pelm", "scan") == nullptr) return;
  fmt::print(
      "\nscans and point reads, all engines taking turns ({} rounds; each turn reopens, scans twice, reads {} "
      "per thread on 1 and on 8 threads; load average {} before, {} after)\n",
      t.rounds, t.reads, t.load_before, t.load_after);
  fmt::print("{:<24}", "");
  fmt::print(" {:>59}", "median of the rounds' rates (per second)");
  fmt::print(" {:>47}\n", "median of the rounds' pelm/it ratios");
  fmt::print("{:<24}", "");
  for (const char* key : kTurnFigures) fmt::print(" {:>11}", key);
  fmt::print(" {:>11}", "8t/1t");
  for (const char* key : kTurnFigures) fmt::print(" {:>11}", key);
  fmt::print("\n");
  for (const std::string& name : t.engines) {
    std::string line = fmt::format("{:<24}", name);
    for (const char* key : kTurnFigures) line += fmt::format(" {:>11.0f}", median(*t.find(name, key)));
    line += fmt::format(" {:>11.2f}", read_scaling(name).value_or(0));
    for (const char* key : kTurnFigures) {
      line += name == "pelm"
                  ? fmt::format(" {:>11}", "")
                  : fmt::format(" {:>11.2f}", median(round_ratios(*t.find("pelm", key), *t.find(name, key))));
    }
    fmt::print("{}\n", line);
  }
  // The spread shows how far one round could have swung a single-shot figure.
  for (const std::string& name : t.engines) {
    if (name == "pelm") continue;
    std::string line = fmt::format("{:<24} {:>59}", fmt::format(" pelm/{} min..max", name), "");
    for (const char* key : kTurnFigures) {
      auto ratios = round_ratios(*t.find("pelm", key), *t.find(name, key));
      const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
      line += ratios.empty() ? fmt::format(" {:>11}", "-")
                             : fmt::format(" {:>11}", fmt::format("{:.2f}..{:.2f}", *lo, *hi));
    }
    fmt::print("{}\n", line);
  }
}

void print_commit_turns() {
  const CommitTurns& t = commit_turns();
  const CommitTurns::Contender* pelm = t.find("pelm");
  const CommitTurns::Contender* floor_1 = t.find("floor_1");
  const CommitTurns::Contender* floor_5 = t.find("floor_5");
  if (pelm == nullptr || floor_1 == nullptr || floor_5 == nullptr) return;
  fmt::print(
      "\ndurable single-put commits, all engines and floors taking turns in blocks of {} ({} rounds; load "
      "average {} before, {} after)\n",
      t.block, pelm->round_rates.size(), t.load_before, t.load_after);
  fmt::print("{:<52} {:>12} {:>35} {:>35}\n", "", "", "totals of the turns", "median of the rounds' ratios");
  fmt::print("{:<52} {:>12}", "", "per second");
  for (int i = 0; i < 2; ++i) fmt::print(" {:>11} {:>11} {:>11}", "/ floor_1", "/ floor_5", "pelm/it");
  fmt::print("\n");
  const auto ratio = [](double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : std::string("-"); };
  for (const auto& c : t.contenders) {
    const bool is_floor = &c == floor_1 || &c == floor_5;
    std::string line = fmt::format("{:<52} {:>12.0f}", is_floor ? c.name + " (syncs)" : c.name, c.rate);
    const std::string f1 = &c == floor_1 ? "" : ratio(c.rate, floor_1->rate);
    const std::string f5 = is_floor ? "" : ratio(c.rate, floor_5->rate);
    const std::string vs = &c == pelm ? "" : ratio(pelm->rate, c.rate);
    line += fmt::format(" {:>11} {:>11} {:>11}", f1, f5, vs);
    const auto median = [](const CommitTurns::Contender& a, const CommitTurns::Contender& b) {
      return fmt::format("{:.2f}", CommitTurns::median_ratio(a, b));
    };
    line += fmt::format(" {:>11} {:>11} {:>11}", &c == floor_1 ? "" : median(c, *floor_1),
                        is_floor ? "" : median(c, *floor_5), &c == pelm ? "" : median(*pelm, c));
    if (c.rate == 0) line += "  (failed)";
    fmt::print("{}\n", line);
  }
  // A one-put copy-on-write commit writes the header and four scattered pages: the five-page
  // floor is what it can reach on this disk, so floor_5 over a peer bounds pelm over that peer.
  for (const auto& c : t.contenders) {
    if (&c == pelm || &c == floor_1 || &c == floor_5 || c.rate == 0) continue;
    fmt::print("{:<52} {:>12} {:>11} {:>11} {:>11} {:>11} {:>11} {:>11}\n",
               fmt::format("the disk's bound on pelm/{}: floor_5/{}", c.name, c.name), "", "", "",
               ratio(floor_5->rate, c.rate), "", "", fmt::format("{:.2f}", CommitTurns::median_ratio(*floor_5, c)));
  }
}

void print_table() {
  const auto& r = results();
  if (!r.contains("pelm")) return;
  std::vector<std::string> peers;
  for (const auto& [name, _] : r) {
    if (name != "pelm") peers.push_back(name);
  }
  std::string header = fmt::format("\n{:<52} {:>12}", "figure", "pelm");
  for (const auto& p : peers) header += fmt::format(" {:>12} {:>11}", p, "pelm/" + p);
  fmt::print("{}\n", header);
  for (const Figure& f : kFigures) {
    const auto ours = figure("pelm", f.key);
    if (!ours) continue;
    // Rates are whole numbers; sizes keep a decimal so that a small run still shows them.
    const int decimals = f.higher_is_better ? 0 : 1;
    std::string line = fmt::format("{:<52} {:>12.{}f}", f.label, *ours, decimals);
    for (const auto& p : peers) {
      if (const auto theirs = figure(p, f.key)) {
        line += fmt::format(" {:>12.{}f} {:>11.2f}", *theirs, decimals, pelm_over(p, f.key).value_or(0));
      } else {
        line += fmt::format(" {:>12} {:>11}", "-", "-");
      }
    }
    fmt::print("{}\n", line);
  }
  const auto scaling = read_scaling("pelm");
  if (scaling) fmt::print("{:<52} {:>12.2f}\n", "pelm reads, 8 threads / 1 thread", *scaling);
  fmt::print("(sizes: lower is better; every other figure: higher is better)\n");
  if (scan_turns().find("pelm", "scan")) {
    fmt::print(
        "(scans and reads: medians of the rounds in which the engines took turns; their pelm/peer ratios and "
        "8 threads / 1 thread: medians of the rounds' side-by-side ratios)\n");
  }
  print_commit_turns();
  print_scan_turns();

  fmt::print("\ngoals\n");
  const auto goal_line = [](std::string_view key, std::string_view against, double min_ratio, double ratio) {
    fmt::print("  {:<18} {:<12} >= {:<4.2f} {:>6.2f}  {}\n", key, against, min_ratio, ratio,
               ratio >= min_ratio ? "met" : "MISSED");
  };
  const CommitTurns& turns = commit_turns();
  const CommitTurns::Contender* pelm_commits = turns.find("pelm");
  // Commits from the totals of the turns; scans and reads from the medians of the rounds' ratios.
  for (const Goal& g : kGoals) {
    if (const auto ratio = pelm_over(g.peer, g.key))
      goal_line(g.key, fmt::format("pelm/{}", g.peer), g.min_ratio, *ratio);
  }
  if (const CommitTurns::Contender* floor_1 = turns.find("floor_1"); pelm_commits && floor_1) {
    goal_line("commits", "/ floor_1", kCommitFloorGoal, floor_1->rate > 0 ? pelm_commits->rate / floor_1->rate : 0);
  }
  if (scaling) goal_line("reads_8t", "/ reads_1t", kReadScalingGoal, *scaling);
}

}  // namespace
}  // namespace kvbench

int main(int argc, char** argv) {
  using namespace kvbench;
  for (const EngineEntry& e : engine_list()) {
    benchmark::RegisterBenchmark(("Engine/" + e.name).c_str(), run_engine, e.name, e.open)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  benchmark::RegisterBenchmark("Engine/commits", run_commits)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("Engine/scans_and_reads", run_scans_and_reads)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("kvbench_dir", scratch_base().string());
  benchmark::AddCustomContext("kvbench_fs", file_system_of(scratch_base()));
  benchmark::AddCustomContext("kvbench_sizes", fmt::format("rows={} commits={} reads/thread={} scan_rounds={}", kRows,
                                                           kCommits, kReads, kScanRounds));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  return 0;
}
