// FileBackend: a StorageBackend over one open file that carries an exclusive advisory lock
// (flock LOCK_EX | LOCK_NB). Dropping it releases the lock and closes the descriptor, so the same
// file can be opened again, in this process or another.
#pragma once

#include <filesystem>
#include <memory>

#include "page_store/backend.h"
#include "pelm/error.h"

namespace pelm {

class FileBackend final : public StorageBackend {
 public:
  // Opens the path for reading and writing (created when missing with mode 0666 before the
  // umask, never truncated) and locks it. A lock held by another open (in any process, this one
  // included) gives DatabaseAlreadyOpen; other failures give Storage(Io).
  static std::expected<std::unique_ptr<FileBackend>, DatabaseError> open(const std::filesystem::path& path);
  // Takes ownership of a descriptor that already carries the lock.
  explicit FileBackend(int fd) noexcept : fd_(fd) {}
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;
  ~FileBackend() override;

  std::string describe() const override;
  std::expected<std::uint64_t, IoError> len() override;
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::size_t len) override;
  std::expected<void, IoError> read_into(std::uint64_t offset, std::span<std::uint8_t> into) override;
  std::expected<void, IoError> set_len(std::uint64_t len) override;
  std::expected<void, IoError> sync_data(bool eventual) override;
  std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  // One pwritev for the pieces (more only after a short write or past IOV_MAX pieces).
  std::expected<void, IoError> write_gathered(std::uint64_t offset,
                                              std::span<const std::span<const std::uint8_t>> pieces) override;

 private:
  int fd_;
};

}  // namespace pelm
