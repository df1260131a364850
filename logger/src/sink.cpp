/*
 * Turns LogRecords into lines in per-source, per-day files written by a background thread.
 * Logger::log refuses a record that arrives after shutdown, is too large, is rate limited or has
 * an invalid source, and counts each refusal. Otherwise it builds the file path and a
 * tab-separated line, and sends both over a bounded channel to writer_loop. shutdown and
 * shutdown_within send a Shutdown message, then join the writer or, past a deadline, detach it.
 */
#include "logger/sink.h"

#include <pthread.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <future>

#include <fmt/format.h>

#include "kbase/utf8.h"
#include "kbase/white_space.h"

namespace kavo_logger {
namespace {

namespace fs = std::filesystem;

std::uint64_t wall_clock_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

LoggerError error(auto variant) { return LoggerError{std::move(variant)}; }

}  // namespace

// ---- the pure pieces of a record's path and line

std::expected<std::string, LoggerError> source_dir(std::string_view root, std::string_view src) {
  // Every invalid part is reported before the depth.
  std::size_t parts = 1;
  // Sources are dot-separated parts: "a.b.c" under root "/logs" gives "/logs/a/b/c". "", ".a",
  // "a.", "a..b" and "a/b" are invalid, and "a.b.c.d" is too deep.
  bool invalid = src.empty() || src.front() == '.' || src.back() == '.';
  for (std::size_t i = 0; i < src.size() && !invalid; ++i) {
    const char c = src[i];
    if (c == '.') {
      ++parts;
      invalid = src[i + 1] == '.';  // an empty part; the last byte is not a dot
    } else {
      invalid = c == '/' || c == '\\';
    }
  }
  if (invalid) return std::unexpected(error(LoggerError::InvalidSrc{std::string(src)}));
  if (parts > 3) return std::unexpected(error(LoggerError::SrcTooDeep{std::string(src), parts}));
  std::string dir;
  dir.reserve(root.size() + src.size() + 16);
  dir.append(root);
  // A root that already ends in '/' gets no second one; an empty root leaves the path relative.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  for (const char c : src) dir += (c == '.') ? '/' : c;
  return dir;
}

std::string day_file_name(std::uint64_t secs) {
  using namespace std::chrono;
  // Days since the epoch give the UTC date: secs 2678400 is day 31, February 1, named "02-01.log".
  // The year is not part of the name.
  const year_month_day date{sys_days{days{static_cast<days::rep>(secs / 86400)}}};
  const auto month = static_cast<unsigned>(date.month());
  const auto day = static_cast<unsigned>(date.day());
  const char name[] = {static_cast<char>('0' + month / 10),
                       static_cast<char>('0' + month % 10),
                       '-',
                       static_cast<char>('0' + day / 10),
                       static_cast<char>('0' + day % 10),
                       '.',
                       'l',
                       'o',
                       'g'};
  return std::string(name, sizeof name);
}

namespace {

void append_clean_message(std::string& out, std::string_view message) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    // Example: "a\r\nb\tc" becomes "a[BR]b c". A lone CR or LF is also one [BR], so each record
    // stays on one line and tabs are left to separate columns.
    if (c != '\t' && c != '\n' && c != '\r') continue;
    out.append(message.substr(start, i - start));
    if (c == '\t') {
      out += ' ';
    } else {
      out += "[BR]";
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;  // CR LF is one break
    }
    start = i + 1;
  }
  out.append(message.substr(start));
}

void append_clean_tags(std::string& out, const std::vector<std::string>& tags) {
  // An empty tag list is written as "-", so the column is never empty.
  if (tags.empty()) {
    out += '-';
    return;
  }
  for (std::size_t t = 0; t < tags.size(); ++t) {
    if (t > 0) out += ',';
    const std::string_view tag = tags[t];
    for (std::size_t pos = 0; pos < tag.size();) {
      const std::size_t start = pos;
      const auto c = kbase::utf8::next(tag, pos);
      // A decoded comma or white-space character is dropped: tags {"a b", "c,d"} give "ab,cd".
      if (c && (*c == ',' || kbase::is_white_space(*c))) continue;
      out.append(tag.substr(start, pos - start));  // bytes that are not UTF-8 stay as they are
    }
  }
}

}  // namespace

std::string clean_message(std::string_view message) {
  std::string out;
  append_clean_message(out, message);
  return out;
}

std::string clean_tags(const std::vector<std::string>& tags) {
  std::string out;
  append_clean_tags(out, tags);
  return out;
}

std::string format_line(const LogRecord& record, std::uint32_t secs) {
  std::string line;
  // The extra eighth leaves room for line breaks, each of which grows to four bytes as [BR].
  line.reserve(24 + record.message.size() + record.message.size() / 8);
  const auto column = [&line](std::uint32_t value) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    line.append(digits, end);
    line += '\t';
  };
  // secs 5, reserved 0, level 10, no tags and message "hi\tthere" give "5\t0\t10\t-\thi there\n".
  column(secs);
  column(record.reserved);
  column(record.level);
  append_clean_tags(line, record.tags);
  line += '\t';
  append_clean_message(line, record.message);
  line += '\n';
  return line;
}

// ---- Logger

Logger::Logger(Key, fs::path root, LoggerConfig config, OverflowPolicy overflow, Sender<WriterMsg> sender)
    : root_(std::move(root)),
      root_text_(root_.native()),
      config_(config),
      limiter_(config.rate_limit_per_sec.value_or(0), config.max_sources, config.burst, config.violation_secs,
               config.block_secs, config.rate_limit_per_sec.has_value()),
      sender_(std::move(sender)),
      overflow_(overflow) {}

std::expected<std::shared_ptr<Logger>, std::error_code> Logger::with_overflow(fs::path root, LoggerConfig config,
                                                                              OverflowPolicy overflow) {
  // The writer thread owns the receiver. The promise is fulfilled only after writer_loop returns,
  // so stop_writer can wait for the thread's end with a deadline, which join cannot do.
  auto [sender, receiver] = bounded_channel<WriterMsg>(config.channel_capacity);
  std::promise<void> ended;
  auto writer_ended = ended.get_future();
  std::thread writer;
  try {
    writer = std::thread([receiver = std::move(receiver), root, config, ended = std::move(ended)]() mutable {
      writer_loop(std::move(receiver), std::move(root), config);
      ended.set_value();
    });
  } catch (const std::system_error& e) {
    // A failure to create the thread is returned as its error code, and no Logger is made.
    return std::unexpected(e.code());
  }
  ::pthread_setname_np(writer.native_handle(), "kavo-logger");
  auto logger = std::make_shared<Logger>(Key{}, std::move(root), config, overflow, std::move(sender));
  logger->handle_.emplace(std::move(writer));
  logger->writer_ended_ = std::move(writer_ended);
  return logger;
}

Logger::~Logger() {
  // Does nothing if a shutdown already ran. Otherwise it waits for room to send Shutdown with no
  // deadline and joins the writer; if the last reference is dropped on the writer thread itself,
  // the writer is detached instead.
  shutdown();
  std::lock_guard lock(handle_mutex_);
  if (handle_ && handle_->joinable()) handle_->detach();
}

DropCounts Logger::dropped() const {
  return DropCounts{dropped_debug_.load(), dropped_info_.load(), dropped_other_.load(), dropped_rate_limited_.load(),
                    dropped_too_large_.load()};
}

std::size_t Logger::queued() {
  std::lock_guard lock(sender_mutex_);
  return sender_ ? sender_->queued() : 0;
}

void Logger::count_queue_full(std::uint8_t level) {
  // Codes 0 and 10 are the ones KavoLogLayer gives Trace/Debug and Info; every other code counts
  // as other.
  if (level == 0) {
    dropped_debug_.fetch_add(1, std::memory_order_relaxed);
  } else if (level == 10) {
    dropped_info_.fetch_add(1, std::memory_order_relaxed);
  } else {
    dropped_other_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::expected<void, LoggerError> Logger::log(const LogRecord& record) {
  // Each refusal below bumps exactly one counter. Rate limiting comes before the source check, so
  // an invalid source still spends tokens and takes a bucket.
  if (shut_down_.load(std::memory_order_acquire)) {
    dropped_other_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(error(LoggerError::AlreadyShutdown{}));
  }
  if (record.message.size() > kMaxMessageBytes) {
    dropped_too_large_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(error(LoggerError::MessageTooLarge{record.message.size(), kMaxMessageBytes}));
  }
  if (limiter_.enabled()) {
    if (const auto decision = limiter_.check(record.src); decision.outcome != RateDecision::Outcome::Allowed) {
      dropped_rate_limited_.fetch_add(1, std::memory_order_relaxed);
      return std::unexpected(error(LoggerError::RateLimited{record.src, decision.retry_after_secs}));
    }
  }

  // The file is chosen by the clock at filing time, not by the record's own time.
  const auto file_name = day_file_name(wall_clock_secs());
  auto dir = source_dir(root_text_, record.src);
  if (!dir) {
    dropped_other_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(std::move(dir.error()));
  }
  WriterMsg::Record message{std::move(*dir), {}};
  message.path += '/';
  message.path += file_name;
  // A record stamped 0 takes the current second.
  const auto secs = record.secs != 0 ? record.secs : static_cast<std::uint32_t>(wall_clock_secs());
  message.line = format_line(record, secs);

  std::optional<Sender<WriterMsg>> sender;
  {
    std::lock_guard lock(sender_mutex_);
    sender = sender_;  // a copy; the send happens outside the lock
  }
  if (!sender) {
    dropped_other_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(error(LoggerError::ChannelClosed{}));
  }
  // Block waits for room in the queue, so a slow disk slows the caller; otherwise a full queue
  // drops the record at once.
  if (overflow_ == OverflowPolicy::Block) {
    if (sender->send(WriterMsg{std::move(message)}) != SendStatus::Sent) {
      dropped_other_.fetch_add(1, std::memory_order_relaxed);
      return std::unexpected(error(LoggerError::ChannelClosed{}));
    }
    return {};
  }
  switch (sender->try_send(WriterMsg{std::move(message)})) {
    case SendStatus::Sent: return {};
    // A full queue is reported as an I/O error with EAGAIN and is counted by level, not as other.
    case SendStatus::Full:
      count_queue_full(record.level);
      return std::unexpected(error(LoggerError::Io{std::make_error_code(std::errc::resource_unavailable_try_again)}));
    case SendStatus::Disconnected: break;
  }
  dropped_other_.fetch_add(1, std::memory_order_relaxed);
  return std::unexpected(error(LoggerError::ChannelClosed{}));
}

void Logger::shutdown() {
  // The exchange lets only the first call to shutdown or shutdown_within stop the writer.
  if (shut_down_.exchange(true, std::memory_order_acq_rel)) return;
  (void)stop_writer(std::nullopt);
}

bool Logger::shutdown_within(std::chrono::milliseconds bound) {
  // A repeated call returns drained_, which only a first timed call sets.
  if (shut_down_.exchange(true, std::memory_order_acq_rel)) return drained_.load(std::memory_order_acquire);
  const bool in_time = stop_writer(std::chrono::steady_clock::now() + bound);
  drained_.store(in_time, std::memory_order_release);
  return in_time;
}

bool Logger::stop_writer(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::optional<Sender<WriterMsg>> sender;
  {
    std::lock_guard lock(sender_mutex_);
    // Taking the sender under the lock makes later log calls fail with ChannelClosed.
    sender.swap(sender_);
  }
  if (sender) {
    // Waits for room, until the deadline when there is one. Nobody waits on the
    // acknowledgement: the end of the writer's body, which comes after it, is what is awaited
    // below. A send that finds no room in time leaves the writer running; one that finds the
    // writer gone changes nothing.
    WriterMsg message{WriterMsg::Shutdown{std::promise<void>{}}};
    (void)(deadline ? sender->send_until(std::move(message), *deadline) : sender->send(std::move(message)));
    sender.reset();
  }
  std::optional<std::thread> handle;
  std::future<void> ended;
  {
    std::lock_guard lock(handle_mutex_);
    handle.swap(handle_);
    ended = std::move(writer_ended_);
  }
  // Returns false when the handle was already taken or cannot be joined.
  if (!handle || !handle->joinable()) return false;
  // A writer cannot join itself. With a deadline, the join happens only if the promise set after
  // writer_loop returns is ready in time; without a deadline the join is unbounded.
  const bool ends = handle->get_id() != std::this_thread::get_id() &&
                    (!deadline || (ended.valid() && ended.wait_until(*deadline) == std::future_status::ready));
  if (ends) {
    handle->join();
  } else {
    // A writer stuck on its disk must not hold the caller; the thread keeps its files.
    handle->detach();
  }
  return ends;
}

}  // namespace kavo_logger
