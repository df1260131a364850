// SimulatedDisk: an in-memory "disk" for tests, with fault injection and power loss.
//
// A SimulatedDisk holds the bytes of one file. Its backends (StorageBackend views handed to the
// engine, any number over one disk) read and write it. Besides the current contents it keeps
// what is durable: the contents as of the last successful sync, plus the ordered list of
// operations since (writes and length changes). A power loss drops those pending operations, or
// keeps any chosen subset of them, torn at `tear_unit` granularity (pending writes are split
// into tear units, each kept or dropped on its own). The result is a disk image to reopen from.
//
// Faults: fail the Nth call (1-based, counted per kind) of read, write, set_len, sync or len,
// once or from then on, with a chosen I/O error. A failed write or set_len changes nothing; a
// failed sync makes nothing durable. Every call is recorded in order, with its outcome.
//
// Thread-safe: every method takes the disk's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "page_store/backend.h"
#include "pelm/error.h"

namespace pelm::testing {

enum class DiskOp : std::uint8_t { Read, Write, SetLen, Sync, Len };

std::string_view disk_op_name(DiskOp op) noexcept;

// One backend call as the disk saw it.
struct DiskEvent {
  DiskOp op;
  std::uint64_t offset = 0;  // Read/Write: the offset; SetLen: the new length
  std::uint64_t length = 0;  // Read/Write: the byte count
  bool failed = false;
  friend bool operator==(const DiskEvent&, const DiskEvent&) = default;
};
// "write(4096, 532480)", "sync", with " failed" appended for a failed call.
std::ostream& operator<<(std::ostream& os, const DiskEvent& e);

// A piece of a pending (not yet synced) operation that a power loss may keep or drop.
struct PendingChunk {
  std::size_t operation;  // index of the pending operation, in issue order
  DiskOp op;              // Write or SetLen
  std::uint64_t offset;   // Write: where the piece goes; SetLen: the new length
  std::uint64_t length;   // Write: the piece's byte count; SetLen: 0
};

class SimulatedDisk : public std::enable_shared_from_this<SimulatedDisk> {
 public:
  static constexpr std::uint64_t kDefaultTearUnit = 4096;

  // A disk whose current and durable contents are `image`.
  static std::shared_ptr<SimulatedDisk> create(std::vector<std::uint8_t> image = {},
                                               std::uint64_t tear_unit = kDefaultTearUnit);

  // A backend over this disk, for the engine to own.
  std::unique_ptr<StorageBackend> backend();

  // ---- faults ----
  // Fails the nth call of `op` (counting from the calls made after this rule was set, 1-based);
  // with `and_after`, every later call of `op` fails too.
  void fail_nth(DiskOp op, std::uint64_t nth, bool and_after = false, IoError error = IoError::from_errno(5));
  // From now on every call of every kind fails (a process that died mid-way).
  void fail_everything(IoError error = IoError::from_errno(5));
  void clear_faults();

  // ---- what happened ----
  std::vector<DiskEvent> events() const;
  void clear_events();
  // Calls of `op` so far, failed ones included.
  std::uint64_t calls(DiskOp op) const;

  // ---- contents ----
  std::vector<std::uint8_t> contents() const;
  // What a power loss right now leaves when it keeps nothing pending.
  std::vector<std::uint8_t> durable_contents() const;
  std::vector<PendingChunk> pending_chunks() const;
  // The image after a power loss that keeps exactly the chunks `keep` answers true for, applied
  // in issue order over the durable contents.
  std::vector<std::uint8_t> power_loss(const std::function<bool(const PendingChunk&)>& keep) const;
  std::vector<std::uint8_t> power_loss() const;
  // A new disk holding this one's current contents, all durable.
  std::shared_ptr<SimulatedDisk> snapshot() const;

  // Writes bytes into the contents and makes everything durable (the file at rest); for tests
  // that damage a file on purpose.
  void overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // ---- the backend operations ----
  std::expected<std::uint64_t, IoError> len();
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::size_t len);
  std::expected<void, IoError> set_len(std::uint64_t len);
  std::expected<void, IoError> sync_data();
  std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data);

  SimulatedDisk(std::vector<std::uint8_t> image, std::uint64_t tear_unit);

 private:
  struct Pending {
    DiskOp op;
    std::uint64_t offset;  // Write: offset; SetLen: the new length
    std::vector<std::uint8_t> data;
  };
  struct Rule {
    DiskOp op;
    std::uint64_t nth;
    bool and_after;
    IoError error;
    std::uint64_t seen = 0;
  };

  // Records the call and answers the error it must fail with, if any. Holds mutex_.
  std::optional<IoError> begin_call(DiskOp op, std::uint64_t offset, std::uint64_t length);
  static void apply(std::vector<std::uint8_t>& image, const Pending& op);
  static void apply_write(std::vector<std::uint8_t>& image, std::uint64_t offset, std::span<const std::uint8_t> data);
  std::vector<PendingChunk> chunks_locked() const;

  mutable std::mutex mutex_;
  const std::uint64_t tear_unit_;
  std::vector<std::uint8_t> current_;
  std::vector<std::uint8_t> durable_;
  std::vector<Pending> pending_;
  std::vector<Rule> rules_;
  std::optional<IoError> fail_all_;
  std::vector<DiskEvent> events_;
  std::uint64_t calls_[5] = {};
};

}  // namespace pelm::testing
