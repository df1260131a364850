#pragma once
// The file log sink: turns log records into lines of per-source daily files.
//
// Logger::log, on the emitting thread, admits a record (not shut down, message at
// most 2048 bytes, the source's rate), maps its source to
//   <root>/<part>/.../<MM-DD>.log     (source split at ".", at most 3 parts;
//                                      UTC month and day of the filing time)
// formats one line
//   <secs> TAB <reserved> TAB <level> TAB <tags or "-"> TAB <message> LF
// and hands both to the writer thread "kavo-logger" through a bounded queue. It
// never touches a file. A refused record is dropped silently and counted by cause.
//
// Thread-safety: log(), shutdown() and shutdown_within() may be called from any
// threads at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "logger/channel.h"
#include "logger/config.h"
#include "logger/errors.h"
#include "logger/ratelimit.h"
#include "logger/writer.h"

namespace kavo_logger {

// The unit handed to the sink.
struct LogRecord {
  std::string src;                // dotted source; its parts become directories
  std::vector<std::string> tags;  // labels; "-" in the file when empty
  std::string message;
  std::uint32_t secs = 0;      // whole seconds since the epoch; 0: the sink stamps it
  std::uint32_t reserved = 0;  // written as the second column
  std::uint8_t level = 0;      // 0 trace and debug, 10 info, 30 warn, 254 error
};

// What a full queue does: 1 waits for room; any other value drops and counts.
enum class OverflowPolicy : std::uint8_t { Block = 1, Drop = 2 };

inline constexpr std::size_t kMaxMessageBytes = 2048;

// Where records go. Logger is the one implementation; the interface lets the
// forwarding layer be tested without files.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual std::expected<void, LoggerError> log(const LogRecord& record) = 0;
  virtual void shutdown() = 0;
};

struct DropCounts {
  std::uint64_t debug = 0;         // queue full, level code 0
  std::uint64_t info = 0;          // queue full, level code 10
  std::uint64_t other = 0;         // queue full at other codes, closed, shut down, invalid source
  std::uint64_t rate_limited = 0;  // refused by the rate limiter
  std::uint64_t too_large = 0;     // message over 2048 bytes
};

class Logger final : public LogSink {
 public:
  // Starts the writer thread "kavo-logger"; fails only when it cannot be started.
  // Creates no directory.
  static std::expected<std::shared_ptr<Logger>, std::error_code> with_overflow(std::filesystem::path root,
                                                                               LoggerConfig config,
                                                                               OverflowPolicy overflow);

  // Never waits for the disk; under OverflowPolicy::Block it may wait for room in
  // the queue. A record dropped at a full queue gives Io(EAGAIN).
  std::expected<void, LoggerError> log(const LogRecord& record) override;

  // Stops the writer thread after it has written everything queued before this
  // call; later records are dropped. Only the first call does anything; the rest
  // return at once.
  void shutdown() override;

  // As shutdown(), but waits at most `bound` in all: for room in the queue, then
  // for the writer to write everything out and end. True when it ended in time;
  // otherwise the writer thread is left running detached, still owning its files,
  // and what it has not written by the time the process ends is lost. A call after
  // the first (of either kind) returns at once: true when an earlier bounded call
  // saw the writer end.
  bool shutdown_within(std::chrono::milliseconds bound);

  // Runs shutdown().
  ~Logger() override;

  DropCounts dropped() const;
  // Messages waiting for the writer thread; 0 once shut down.
  std::size_t queued();
  const std::filesystem::path& root() const { return root_; }
  const LoggerConfig& config() const { return config_; }

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  Logger(Key, std::filesystem::path root, LoggerConfig config, OverflowPolicy overflow, Sender<WriterMsg> sender);

 private:
  void count_queue_full(std::uint8_t level);
  // Takes the sender and the writer thread, queues the shutdown and waits for the writer to
  // end, without bound or until `deadline`; true when it ended and was joined, false when it
  // was left running detached (or had gone already).
  bool stop_writer(std::optional<std::chrono::steady_clock::time_point> deadline);

  const std::filesystem::path root_;
  const std::string root_text_;
  const LoggerConfig config_;
  RateLimiter limiter_;
  std::mutex sender_mutex_;
  std::optional<Sender<WriterMsg>> sender_;
  std::mutex handle_mutex_;
  std::optional<std::thread> handle_;
  // Ready once the writer thread's body has returned: joining is then immediate.
  std::future<void> writer_ended_;
  std::atomic<bool> drained_{false};
  std::atomic<std::uint64_t> dropped_debug_{0};
  std::atomic<std::uint64_t> dropped_info_{0};
  std::atomic<std::uint64_t> dropped_other_{0};
  std::atomic<std::uint64_t> dropped_rate_limited_{0};
  std::atomic<std::uint64_t> dropped_too_large_{0};
  const OverflowPolicy overflow_;
  std::atomic<bool> shut_down_{false};
};

// The pieces of a record's path and line, each a pure function.

// <root>/<part>/... for a source, or InvalidSrc / SrcTooDeep.
std::expected<std::string, LoggerError> source_dir(std::string_view root, std::string_view src);
// "MM-DD.log" for the UTC date of a time in seconds since the epoch.
std::string day_file_name(std::uint64_t secs);
// Tab to space; LF, CR LF and a lone CR each to "[BR]".
std::string clean_message(std::string_view message);
// "-" for none; else each tag without white space and commas, joined with ",".
std::string clean_tags(const std::vector<std::string>& tags);
// The whole line, with `secs` as the time column.
std::string format_line(const LogRecord& record, std::uint32_t secs);

}  // namespace kavo_logger
