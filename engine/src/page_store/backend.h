// StorageBackend: the bytes of one database file. The engine owns its backend and drops it with
// the database. Every operation may be called from several threads at once (page reads run on
// reader threads while the writer writes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "pelm/error.h"

namespace pelm {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // A text form, for diagnostics.
  virtual std::string describe() const = 0;
  // The current length of the file in bytes.
  virtual std::expected<std::uint64_t, IoError> len() = 0;
  // Exactly len bytes from offset.
  virtual std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::size_t len) = 0;
  // read() into a buffer the caller holds, which receives exactly its size from offset.
  virtual std::expected<void, IoError> read_into(std::uint64_t offset, std::span<std::uint8_t> into) {
    auto bytes = read(offset, into.size());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::copy_n(bytes->begin(), std::min(bytes->size(), into.size()), into.begin());
    return {};
  }
  // Truncates or extends (with zeros) the file to len bytes.
  virtual std::expected<void, IoError> set_len(std::uint64_t len) = 0;
  // Puts the file's data on stable storage.
  virtual std::expected<void, IoError> sync_data(bool eventual) = 0;
  // Writes all of data at offset.
  virtual std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;

  // Writes the pieces one after another from offset, as write() of each in turn would, in as few
  // calls as the backend can. On failure an unknown prefix may have been written.
  virtual std::expected<void, IoError> write_gathered(std::uint64_t offset,
                                                      std::span<const std::span<const std::uint8_t>> pieces) {
    for (const auto piece : pieces) {
      if (auto w = write(offset, piece); !w) return w;
      offset += piece.size();
    }
    return {};
  }
};

}  // namespace pelm
