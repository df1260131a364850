/*
 * Runs the writer thread that turns queued WriterMsg values into appends on disk. writer_loop
 * writes each Record through WriterState, which maps a normalised path key to an open file with
 * its buffer and byte count. WriterState keeps at most max_open_files open by recency and rotates
 * a file once its count reaches max_file_bytes. Idle waits flush every buffer, and a Shutdown
 * drains what is already queued before acknowledging.
 */
#include "logger/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace kavo_logger {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<void, std::error_code> write_all(int fd, const char* data, std::size_t size) {
  // Loops over short writes and retries EINTR; a write of zero bytes is taken as an I/O error, so
  // the loop cannot spin.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Two spellings of one path that differ only in repeated or trailing separators,
// or in "." components after the first, give the same key.
std::string path_key(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  if (text.starts_with('/')) key += '/';
  bool first = true;
  std::size_t pos = 0;
  // The <= lets the part after the last '/' be read; a trailing '/' then yields an empty part,
  // which is skipped.
  while (pos <= text.size()) {
    auto end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(pos, end - pos);
    // "/logs//a/./b/" gives "/logs/a/b". Only a leading "." survives, as in "./a", and ".." is
    // kept as written.
    if (!part.empty() && (part != "." || (first && key.empty()))) {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
      first = false;
    }
    pos = end + 1;
  }
  return key;
}

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

void report(std::string_view context, const std::error_code& error) {
  const auto line = fmt::format("kavo-logger: {}: {}\n", context, error.message());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string rotated_path(const std::string& path, std::size_t n) { return fmt::format("{}.{}", path, n); }

// ---- BufferedFile

BufferedFile::BufferedFile(int fd, std::size_t capacity)
    : fd_(fd), capacity_(std::max<std::size_t>(capacity, 1)), buffer_(new char[capacity_]) {}

// The source is left with fd -1 and no bytes, so its destructor neither flushes nor closes.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      capacity_(other.capacity_),
      buffer_(std::move(other.buffer_)),
      length_(std::exchange(other.length_, 0)) {}

BufferedFile::~BufferedFile() {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
}

std::expected<void, std::error_code> BufferedFile::write(std::string_view data) {
  // Capacity 8 holding 5 bytes: a 4-byte write flushes first, then is buffered. A failed flush
  // returns before the data is touched.
  if (data.size() > capacity_ - length_) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  // Data at least as large as the buffer bypasses it. The buffer is empty by then, so order is
  // kept.
  if (data.size() >= capacity_) return write_all(fd_, data.data(), data.size());
  std::memcpy(buffer_.get() + length_, data.data(), data.size());
  length_ += data.size();
  return {};
}

std::expected<void, std::error_code> BufferedFile::flush() {
  std::size_t written = 0;
  std::expected<void, std::error_code> result;
  while (written < length_) {
    const ssize_t n = ::write(fd_, buffer_.get() + written, length_ - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = std::unexpected(n < 0 ? last_error() : std::make_error_code(std::errc::io_error));
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // What was not written stays buffered.
  std::memmove(buffer_.get(), buffer_.get() + written, length_ - written);
  length_ -= written;
  return result;
}

std::expected<void, std::error_code> BufferedFile::sync() {
  // sync covers only what the kernel already has; callers flush first, as fsync_all does.
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

// ---- WriterState

WriterState::WriterState(fs::path root, LoggerConfig config) : root_(std::move(root)), config_(config) {}

WriterState::~WriterState() = default;  // each BufferedFile writes itself out and closes

void WriterState::touch(const std::string& key) {
  // lru_ holds the same keys as files_, most recent at the front. touch moves a key to the front
  // with a linear search.
  if (const auto it = std::find(lru_.begin(), lru_.end(), key); it != lru_.end()) lru_.erase(it);
  lru_.push_front(key);
}

std::expected<WriterState::OpenFile*, std::error_code> WriterState::open(std::string_view path,
                                                                         const std::string& key) {
  const std::string file(path);
  // Missing parent directories are created first.
  if (const auto parent = fs::path(file).parent_path(); !parent.empty()) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return std::unexpected(error);
  }
  // O_APPEND places each write at the file's end.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  struct stat info {};
  // The existing length seeds the byte count, so a reopened file rotates at the same size; a
  // failed fstat counts from 0.
  const std::uint64_t length = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  auto [it, inserted] = files_.emplace(key, OpenFile{file, BufferedFile(fd, config_.buffer_size), length});
  touch(key);
  // Close the least recently written files beyond the limit; never the one just opened.
  while (files_.size() > config_.max_open_files && !lru_.empty() && lru_.back() != key) {
    files_.erase(lru_.back());  // the entry writes its buffer out and closes
    lru_.pop_back();
  }
  return &it->second;
}

std::expected<void, std::error_code> WriterState::rotate(const std::string& key) {
  const auto it = files_.find(key);
  const std::string path = it->second.path;
  files_.erase(it);  // written out (errors ignored) and closed
  if (const auto pos = std::find(lru_.begin(), lru_.end(), key); pos != lru_.end()) lru_.erase(pos);

  // With keep 3: path.3 is removed, path.2 becomes path.3, path.1 becomes path.2 and path becomes
  // path.1. With keep 0 the file is only closed, so the next record reopens it with its whole
  // length counted.
  const std::size_t keep = config_.max_rotated_files;
  if (keep == 0) return {};
  if (const auto oldest = rotated_path(path, keep); path_exists(oldest)) ::unlink(oldest.c_str());
  for (std::size_t n = keep; n >= 2; --n) {
    if (const auto from = rotated_path(path, n - 1); path_exists(from)) {
      ::rename(from.c_str(), rotated_path(path, n).c_str());
    }
  }
  if (path_exists(path) && ::rename(path.c_str(), rotated_path(path, 1).c_str()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> WriterState::write_record(const std::string& path, std::string_view line) {
  const std::string key = path_key(path);
  OpenFile* entry = nullptr;
  if (const auto it = files_.find(key); it != files_.end()) {
    touch(key);
    entry = &it->second;
  } else {
    auto opened = open(path, key);
    if (!opened) return std::unexpected(opened.error());
    entry = *opened;
  }
  if (auto written = entry->file.write(line); !written) return written;
  entry->bytes += line.size();
  // The check follows the write: with max_file_bytes 100, a count of 95 and a 10-byte line, the
  // file reaches 105 before rotating. Counts include bytes still buffered, and a rotation error is
  // returned even though the line is already taken.
  if (entry->bytes >= config_.max_file_bytes) return rotate(key);
  return {};
}

void WriterState::flush_all() {
  // Errors are ignored here; unwritten bytes stay buffered for a later flush.
  for (auto& [key, entry] : files_) (void)entry.file.flush();
}

void WriterState::fsync_all() {
  for (auto& [key, entry] : files_) {
    (void)entry.file.flush();
    (void)entry.file.sync();
  }
}

std::optional<std::uint64_t> WriterState::tracked_bytes(const std::string& path) const {
  // A path spelled with extra separators or "." parts finds the same entry.
  const auto it = files_.find(path_key(path));
  if (it == files_.end()) return std::nullopt;
  return it->second.bytes;
}

std::vector<fs::path> WriterState::recency() const {
  std::vector<fs::path> paths;
  paths.reserve(lru_.size());
  // Most recent first. at() cannot miss, because lru_ and files_ hold the same keys.
  for (const auto& key : lru_) paths.push_back(files_.at(key).path);
  return paths;
}

// ---- the thread's body

void writer_loop(Receiver<WriterMsg> receiver, fs::path root, LoggerConfig config) {
  WriterState state(std::move(root), config);
  // At least 1 ms, so a zero interval does not turn the loop into a busy spin.
  const auto idle = std::chrono::milliseconds(std::max<std::uint64_t>(config.flush_interval_ms, 1));

  const auto drain = [&](WriterMsg::Shutdown first) {
    WriterMsg msg;
    // Only messages already queued are taken; the loop stops when try_recv returns anything but
    // Received. A further Shutdown found here is acknowledged at once.
    while (receiver.try_recv(msg) == RecvStatus::Received) {
      if (auto* record = std::get_if<WriterMsg::Record>(&msg.value)) {
        if (auto written = state.write_record(record->path, record->line); !written) {
          report("write failed during drain", written.error());
        }
      } else if (std::holds_alternative<WriterMsg::Flush>(msg.value)) {
        state.flush_all();
      } else {
        std::get<WriterMsg::Shutdown>(msg.value).ack.set_value();
      }
    }
    state.flush_all();
    if (config.fsync) state.fsync_all();
    // The first Shutdown is acknowledged last, after everything before it is written and flushed.
    first.ack.set_value();
  };

  while (true) {
    // Afresh before every wait: the deadline measures idleness, not time since the last flush.
    const auto deadline = std::chrono::steady_clock::now() + idle;
    WriterMsg msg;
    switch (receiver.recv_until(msg, deadline)) {
      case RecvStatus::Timeout:
      // A quiet wait flushes every buffer, so lines reach the file within about one idle interval.
      case RecvStatus::Empty: state.flush_all(); continue;
      // On Disconnected there is no Shutdown to acknowledge, so the loop only writes out its
      // buffers and ends.
      case RecvStatus::Disconnected:
        state.flush_all();
        if (config.fsync) state.fsync_all();
        return;
      case RecvStatus::Received: break;
    }
    if (auto* record = std::get_if<WriterMsg::Record>(&msg.value)) {
      if (auto written = state.write_record(record->path, record->line); !written) {
        report("write failed", written.error());
      }
    } else if (std::holds_alternative<WriterMsg::Flush>(msg.value)) {
      state.flush_all();
    } else {
      drain(std::move(std::get<WriterMsg::Shutdown>(msg.value)));
      return;
    }
  }
}

}  // namespace kavo_logger
