/*
 * Gives the storage engine offset-based access to one locked file. open() creates or opens the
 * path, takes a non-blocking exclusive flock and hands the descriptor to a FileBackend, whose
 * destructor releases both. Reads and writes name an explicit offset through pread, pwrite and
 * pwritev, never the file position, and loop until the whole span is moved. Failures come back as
 * IoError or DatabaseError values.
 */
#include "page_store/file_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace pelm {

namespace {

// The largest signed 64-bit value: the longest length set_len accepts and the largest chunk handed
// to one pwrite.
constexpr std::uint64_t kMaxIoLen = std::numeric_limits<std::int64_t>::max();

// Calls f again while it returns -1 with errno EINTR, and returns the first other result; errno
// still holds the final call's value for the caller to read.
template <class F>
auto retry_eintr(F&& f) {
  while (true) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

}  // namespace

std::expected<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open(const std::filesystem::path& path) {
  const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); });
  if (fd < 0) return std::unexpected(DatabaseError(StorageError::io(IoError::from_errno(errno))));
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of blocking, which
  // is then reported as DatabaseAlreadyOpen.
  if (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(DatabaseError(DatabaseError::DatabaseAlreadyOpen{}));
    return std::unexpected(DatabaseError(StorageError::io(IoError::from_errno(err))));
  }
  return std::make_unique<FileBackend>(fd);
}

FileBackend::~FileBackend() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

std::string FileBackend::describe() const { return fmt::format("FileBackend {{ file: File {{ fd: {} }} }}", fd_); }

std::expected<std::uint64_t, IoError> FileBackend::len() {
  struct statx stx {};
  // With an empty path and AT_EMPTY_PATH, statx queries the descriptor itself; if it fails or
  // stx_mask lacks STATX_SIZE, the size comes from fstat instead.
  if (::statx(fd_, "", AT_EMPTY_PATH, STATX_SIZE, &stx) == 0 && (stx.stx_mask & STATX_SIZE)) {
    return stx.stx_size;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::vector<std::uint8_t>, IoError> FileBackend::read(std::uint64_t offset, std::size_t len) {
  std::vector<std::uint8_t> buf(len);
  if (auto r = read_into(offset, buf); !r) return std::unexpected(std::move(r.error()));
  return buf;
}

std::expected<void, IoError> FileBackend::read_into(std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    // pread may return fewer bytes than asked; done grows by what arrived and the next call starts
    // at offset + done.
    const ssize_t n = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // End of file inside the requested range, e.g. reading 4096 bytes at offset 8192 of a
    // 10000-byte file.
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> FileBackend::set_len(std::uint64_t len) {
  if (len > kMaxIoLen) return std::unexpected(IoError::invalid_input());
  if (retry_eintr([&] { return ::ftruncate(fd_, static_cast<off_t>(len)); }) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// The flag is ignored; every call does a full fdatasync.
std::expected<void, IoError> FileBackend::sync_data(bool /*eventual: every sync is a full one*/) {
  if (retry_eintr([&] { return ::fdatasync(fd_); }) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::expected<void, IoError> FileBackend::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t chunk = std::min<std::uint64_t>(data.size() - done, kMaxIoLen);
    const ssize_t n = ::pwrite(fd_, data.data() + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A zero-byte write without an error would make the loop spin, so it ends with write_zero.
    if (n == 0) return std::unexpected(IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> FileBackend::write_gathered(std::uint64_t offset,
                                                         std::span<const std::span<const std::uint8_t>> pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  // Empty pieces are dropped, so an all-empty request makes no syscall.
  for (const auto piece : pieces) {
    if (!piece.empty()) iov.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    // pwritev takes at most IOV_MAX entries, so a longer list goes out over several calls at the
    // advancing offset.
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd_, iov.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    // A short write: skip what went out and go on from the first byte that did not.
    offset += static_cast<std::uint64_t>(n);
    // Example: pieces of 4096, 4096 and 100 bytes with n = 5000 skip the first entry, leave 904,
    // and restart the second entry 904 bytes in with 3192 bytes left. Testing left > 0 first stops
    // the skip once everything is written, before first indexes past the end.
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace pelm
