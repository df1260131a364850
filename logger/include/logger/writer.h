#pragma once
// The log writer: the one thread that owns every log file of a sink.
//
// Lines are appended through a write buffer per open file. At most
// max_open_files files stay open; opening one more closes the least recently
// written first. A file that reaches max_file_bytes is renamed to ".1", shifting
// older generations up to ".max_rotated_files" and deleting the oldest. Buffers
// are written out whenever the queue has been idle for the flush interval.
//
// WriterState is used by one thread only and takes no locks.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

#include "logger/channel.h"
#include "logger/config.h"

namespace kavo_logger {

// A message on the queue from the sink to the writer thread.
struct WriterMsg {
  // One complete line, ending in a line feed, for the file at `path`.
  struct Record {
    std::string path;
    std::string line;
  };
  // Write every buffer out.
  struct Flush {};
  // Write everything queued and buffered, then acknowledge and end.
  struct Shutdown {
    std::promise<void> ack;
  };

  std::variant<Record, Flush, Shutdown> value;
};

// "<path>.<n>": the n-th rotated predecessor of a log file.
std::string rotated_path(const std::string& path, std::size_t n);

// An append-only file with a fixed-size write buffer in front of it.
class BufferedFile {
 public:
  BufferedFile(int fd, std::size_t capacity);
  BufferedFile(BufferedFile&&) noexcept;
  BufferedFile& operator=(BufferedFile&&) = delete;
  ~BufferedFile();  // writes the buffer out (errors ignored) and closes

  // Buffers `data`; when it does not fit, writes the buffer out first, and writes
  // data of at least the buffer's capacity straight through.
  std::expected<void, std::error_code> write(std::string_view data);
  // Writes the buffer out; what could not be written stays buffered.
  std::expected<void, std::error_code> flush();
  // Asks the system to sync the file to stable storage, retrying on EINTR.
  std::expected<void, std::error_code> sync();

  std::size_t buffered() const { return length_; }

 private:
  int fd_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t length_ = 0;
};

class WriterState {
 public:
  WriterState(std::filesystem::path root, LoggerConfig config);
  WriterState(const WriterState&) = delete;
  WriterState& operator=(const WriterState&) = delete;
  ~WriterState();  // writes every buffer out and closes every file

  // Appends one line to one file, opening, evicting and rotating as needed.
  std::expected<void, std::error_code> write_record(const std::string& path, std::string_view line);
  void flush_all();
  void fsync_all();

  // Inspection, for tests and diagnostics.
  std::size_t open_files() const { return files_.size(); }
  // The byte count kept for an open file; nullopt when it is not open.
  std::optional<std::uint64_t> tracked_bytes(const std::string& path) const;
  // Open files, most recently written first.
  std::vector<std::filesystem::path> recency() const;

 private:
  struct OpenFile {
    std::string path;
    BufferedFile file;
    std::uint64_t bytes;
  };

  void touch(const std::string& key);
  std::expected<OpenFile*, std::error_code> open(std::string_view path, const std::string& key);
  std::expected<void, std::error_code> rotate(const std::string& key);

  std::filesystem::path root_;
  LoggerConfig config_;
  std::unordered_map<std::string, OpenFile> files_;  // keyed by the path's components
  std::deque<std::string> lru_;                      // keys of files_, most recent first
};

// The writer thread's body: runs until a Shutdown has been handled or every
// sender is gone. Write failures are reported on standard error and skipped.
void writer_loop(Receiver<WriterMsg> receiver, std::filesystem::path root, LoggerConfig config);

}  // namespace kavo_logger
