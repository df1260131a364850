// Logger::log from several threads, and the cost of an event the filter rejects.
//
// The emitting thread must never wait for the disk: "StuckWriter" runs with the
// writer thread blocked in open() on a FIFO nobody reads, so every call past the
// queue's capacity is a drop at a full queue, and its rate shows that a call
// costs the same whether or not the writer makes progress.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "logger/event.h"
#include "logger/filter.h"
#include "logger/pipeline.h"
#include "logger/sink.h"

namespace {

using namespace kavo_logger;
namespace fs = std::filesystem;

struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kavo-logger-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

enum class Mode { Unlimited, SystemConfig, StuckWriter };

struct Shared {
  std::unique_ptr<Scratch> scratch;
  std::shared_ptr<Logger> logger;
  int fifo_reader = -1;
};
Shared g_shared;

void set_up(Mode mode) {
  g_shared.scratch = std::make_unique<Scratch>();
  LoggerConfig config;  // the system's values
  if (mode != Mode::SystemConfig) config.rate_limit_per_sec.reset();
  // Keep the disk use of a long run bounded.
  config.max_file_bytes = 16u << 20;
  config.max_rotated_files = 1;
  g_shared.logger = *Logger::with_overflow(g_shared.scratch->path, config, OverflowPolicy::Drop);
  if (mode == Mode::StuckWriter) {
    const auto dir = g_shared.scratch->path / "gate";
    fs::create_directories(dir);
    const auto fifo = dir / day_file_name(static_cast<std::uint64_t>(std::time(nullptr)));
    ::mkfifo(fifo.c_str(), 0600);
    (void)g_shared.logger->log(LogRecord{"gate", {}, "jams the writer", 0, 0, 30});
    while (g_shared.logger->queued() != 0) {
    }
    // Every later record of any source now waits behind the blocked open().
  }
}

void tear_down(Mode mode) {
  if (mode == Mode::StuckWriter) {
    const auto fifo = g_shared.scratch->path / "gate" / day_file_name(static_cast<std::uint64_t>(std::time(nullptr)));
    g_shared.fifo_reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  }
  g_shared.logger->shutdown();
  g_shared.logger.reset();
  if (g_shared.fifo_reader >= 0) ::close(g_shared.fifo_reader);
  g_shared.fifo_reader = -1;
  g_shared.scratch.reset();
}

template <Mode mode>
void BM_LoggerLog(benchmark::State& state) {
  if (state.thread_index() == 0) set_up(mode);
  const LogRecord record{"bench.t" + std::to_string(state.thread_index()),
                         {},
                         "Failed to open database at \"/var/lib/kavo/data/default/rag.pelm\": busy",
                         0,
                         0,
                         30};
  std::uint64_t accepted = 0;
  for (auto _ : state) {
    if (g_shared.logger->log(record)) ++accepted;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["accepted"] = benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) tear_down(mode);
}

BENCHMARK(BM_LoggerLog<Mode::Unlimited>)->Name("Logger_log/Unlimited")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_LoggerLog<Mode::SystemConfig>)->Name("Logger_log/RateLimited")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_LoggerLog<Mode::StuckWriter>)->Name("Logger_log/StuckWriter")->ThreadRange(1, 8)->UseRealTime();

// An event the filter rejects: one atomic load or one filter lookup, nothing formatted.
struct NullLayer : klog::Layer {
  void on_event(const klog::Event&) override {}
};

void install_pipeline() {
  static const bool installed = [] {
    return klog::set_global_subscriber(
        std::make_shared<klog::Pipeline>(*klog::Filter::parse("warn,quiet=error"),
                                         std::vector<std::shared_ptr<klog::Layer>>{std::make_shared<NullLayer>()}));
  }();
  (void)installed;
}

void BM_FilteredWarn(benchmark::State& state) {
  install_pipeline();
  int n = 0;
  for (auto _ : state) {
    KLOG_WARN("quiet::module", "rejected {}", n);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_FilteredWarn);

void BM_PassingWarn(benchmark::State& state) {
  install_pipeline();
  int n = 0;
  for (auto _ : state) {
    KLOG_WARN("loud::module", "accepted {}", n);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_PassingWarn);

}  // namespace

BENCHMARK_MAIN();
