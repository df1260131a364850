#pragma once
// The file log sink's configuration; the sink and its writer thread each keep a copy.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kavo_logger {

struct LoggerConfig {
  // Tokens added per whole second to each source's bucket; the rate limiter is on
  // only when this is present.
  std::optional<std::uint32_t> rate_limit_per_sec = 100;
  // Messages the queue to the writer holds (0 counts as 1).
  std::size_t channel_capacity = 100000;
  // The writer writes out every buffer after this long without a message (0 counts as 1).
  std::uint64_t flush_interval_ms = 100;
  // Write buffer per open file, in bytes.
  std::size_t buffer_size = 262144;
  // Files the writer keeps open at once.
  std::size_t max_open_files = 128;
  // Size in bytes at which a file is rotated.
  std::uint64_t max_file_bytes = 268435456;
  // Rotated generations kept, ".1" (newest) to ".N".
  std::size_t max_rotated_files = 8;
  // Most sources the rate limiter tracks.
  std::size_t max_sources = 4096;
  // Bucket capacity in tokens, and a new bucket's fill.
  std::uint32_t burst = 200;
  // An uninterrupted run of refusals this many seconds long leads to a block.
  std::uint32_t violation_secs = 3;
  // Length of a block in seconds.
  std::uint32_t block_secs = 30;
  // Whether the writer syncs its files to stable storage when it ends.
  bool fsync = false;
};

}  // namespace kavo_logger
