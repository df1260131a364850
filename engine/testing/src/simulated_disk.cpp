/*
 * Simulates a disk for tests by keeping two images: `current_`, which reads see, and `durable_`,
 * which survives a simulated power loss. Each write and set_len changes `current_` at once and is
 * queued in `pending_`, and `sync_data` replays that queue onto `durable_` and empties it. Every
 * backend operation first passes through `begin_call`, which counts the call, logs a `DiskEvent`
 * and applies the injected fault rules. `power_loss` rebuilds an image from `durable_` plus
 * whichever pending pieces the test chooses to keep, with writes torn at `tear_unit_` boundaries.
 * `SimulatedDiskBackend` lets storage code use a shared disk through the `StorageBackend`
 * interface.
 */
#include "pelm/testing/simulated_disk.h"

#include <algorithm>

#include <fmt/format.h>

namespace pelm::testing {

namespace {

// Holds the disk by shared_ptr, so the disk stays alive as long as any backend made from it, and
// the test can inspect the same disk afterwards.
class SimulatedDiskBackend final : public StorageBackend {
 public:
  explicit SimulatedDiskBackend(std::shared_ptr<SimulatedDisk> disk) : disk_(std::move(disk)) {}

  std::string describe() const override { return "SimulatedDiskBackend"; }
  std::expected<std::uint64_t, IoError> len() override { return disk_->len(); }
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::size_t len) override {
    return disk_->read(offset, len);
  }
  std::expected<void, IoError> set_len(std::uint64_t len) override { return disk_->set_len(len); }
  // The eventual flag is ignored, so every sync is a full sync that makes all pending changes
  // durable.
  std::expected<void, IoError> sync_data(bool /*eventual*/) override { return disk_->sync_data(); }
  std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return disk_->write(offset, data);
  }

 private:
  std::shared_ptr<SimulatedDisk> disk_;
};

}  // namespace

std::string_view disk_op_name(DiskOp op) noexcept {
  switch (op) {
    case DiskOp::Read: return "read";
    case DiskOp::Write: return "write";
    case DiskOp::SetLen: return "set_len";
    case DiskOp::Sync: return "sync";
    case DiskOp::Len: return "len";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, const DiskEvent& e) {
  os << disk_op_name(e.op);
  if (e.op == DiskOp::Read || e.op == DiskOp::Write) os << '(' << e.offset << ", " << e.length << ')';
  if (e.op == DiskOp::SetLen) os << '(' << e.offset << ')';
  if (e.failed) os << " failed";
  return os;
}

// Both images start out equal to the given image, so nothing is pending at first.
SimulatedDisk::SimulatedDisk(std::vector<std::uint8_t> image, std::uint64_t tear_unit)
    : tear_unit_(tear_unit), current_(image), durable_(std::move(image)) {}

std::shared_ptr<SimulatedDisk> SimulatedDisk::create(std::vector<std::uint8_t> image, std::uint64_t tear_unit) {
  return std::make_shared<SimulatedDisk>(std::move(image), tear_unit);
}

// shared_from_this needs the disk to be owned by a shared_ptr, which is why disks are built
// through `create`.
std::unique_ptr<StorageBackend> SimulatedDisk::backend() {
  return std::make_unique<SimulatedDiskBackend>(shared_from_this());
}

// ---- faults ----

void SimulatedDisk::fail_nth(DiskOp op, std::uint64_t nth, bool and_after, IoError error) {
  // A rule counts only calls of its own op made after it was added. With nth=2 and and_after
  // false, the first and third calls succeed and the second fails; with and_after true, the second
  // and every later call fail.
  std::lock_guard guard(mutex_);
  rules_.push_back(Rule{op, nth, and_after, std::move(error)});
}

void SimulatedDisk::fail_everything(IoError error) {
  std::lock_guard guard(mutex_);
  // Applies to every operation kind until `clear_faults`, and a matching nth rule replaces it as
  // the returned error.
  fail_all_ = std::move(error);
}

void SimulatedDisk::clear_faults() {
  std::lock_guard guard(mutex_);
  rules_.clear();
  fail_all_.reset();
}

// Callers hold `mutex_`. Both the count and the event are recorded even for a failing call, and
// each caller returns before touching contents, so a failed call changes no image. If several
// rules match, the last one in `rules_` decides the error.
std::optional<IoError> SimulatedDisk::begin_call(DiskOp op, std::uint64_t offset, std::uint64_t length) {
  ++calls_[static_cast<int>(op)];
  std::optional<IoError> error = fail_all_;
  for (Rule& rule : rules_) {
    if (rule.op != op) continue;
    // Calls that fail because of another rule still advance this rule's count.
    ++rule.seen;
    if (rule.seen == rule.nth || (rule.and_after && rule.seen > rule.nth)) error = rule.error;
  }
  events_.push_back(DiskEvent{op, offset, length, error.has_value()});
  return error;
}

// ---- what happened ----

std::vector<DiskEvent> SimulatedDisk::events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

void SimulatedDisk::clear_events() {
  std::lock_guard guard(mutex_);
  events_.clear();
}

std::uint64_t SimulatedDisk::calls(DiskOp op) const {
  std::lock_guard guard(mutex_);
  return calls_[static_cast<int>(op)];
}

// ---- contents ----

void SimulatedDisk::apply_write(std::vector<std::uint8_t>& image, std::uint64_t offset,
                                std::span<const std::uint8_t> data) {
  // A write past the end zero-fills the gap: on a 4-byte image, 2 bytes at offset 10 give a
  // 12-byte image with bytes 4..9 zero.
  if (image.size() < offset + data.size()) image.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

void SimulatedDisk::apply(std::vector<std::uint8_t>& image, const Pending& op) {
  if (op.op == DiskOp::SetLen) {
    // For SetLen the new length travels in `offset`. A smaller value truncates the image and a
    // larger one zero-extends it.
    image.resize(op.offset, 0);
  } else {
    apply_write(image, op.offset, op.data);
  }
}

std::vector<std::uint8_t> SimulatedDisk::contents() const {
  std::lock_guard guard(mutex_);
  return current_;
}

std::vector<std::uint8_t> SimulatedDisk::durable_contents() const {
  std::lock_guard guard(mutex_);
  return durable_;
}

// Callers hold `mutex_`. `operation` is the index into `pending_`. With tear_unit 4, a 6-byte
// write at offset 6 gives chunks (6,2) and (8,4). A zero-length write gives no chunk, and a SetLen
// is always one chunk.
std::vector<PendingChunk> SimulatedDisk::chunks_locked() const {
  std::vector<PendingChunk> chunks;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const Pending& p = pending_[i];
    if (p.op == DiskOp::SetLen) {
      chunks.push_back(PendingChunk{i, DiskOp::SetLen, p.offset, 0});
      continue;
    }
    // Split at tear-unit boundaries of the file, not of the write.
    std::uint64_t at = p.offset;
    const std::uint64_t end = p.offset + p.data.size();
    while (at < end) {
      const std::uint64_t next = std::min(end, (at / tear_unit_ + 1) * tear_unit_);
      chunks.push_back(PendingChunk{i, DiskOp::Write, at, next - at});
      at = next;
    }
  }
  return chunks;
}

std::vector<PendingChunk> SimulatedDisk::pending_chunks() const {
  std::lock_guard guard(mutex_);
  return chunks_locked();
}

// Replays the kept chunks onto a copy of `durable_` in queue order, so a later SetLen still
// truncates an earlier kept write. Dropped chunks are simply lost, and the live disk is left
// unchanged.
std::vector<std::uint8_t> SimulatedDisk::power_loss(const std::function<bool(const PendingChunk&)>& keep) const {
  std::lock_guard guard(mutex_);
  std::vector<std::uint8_t> image = durable_;
  for (const PendingChunk& c : chunks_locked()) {
    if (!keep(c)) continue;
    const Pending& p = pending_[c.operation];
    if (c.op == DiskOp::SetLen) {
      apply(image, p);
    } else {
      // c.offset - p.offset is where this chunk starts inside the write's own data.
      apply_write(image, c.offset, std::span(p.data).subspan(c.offset - p.offset, c.length));
    }
  }
  return image;
}

// Keeps no pending chunk, so the result equals the durable contents.
std::vector<std::uint8_t> SimulatedDisk::power_loss() const {
  return power_loss([](const PendingChunk&) { return false; });
}

// The copy starts with `current_` as both images, so writes that were unsynced here become durable
// there. It also starts with no fault rules and no events.
std::shared_ptr<SimulatedDisk> SimulatedDisk::snapshot() const {
  std::lock_guard guard(mutex_);
  return create(current_, tear_unit_);
}

// Bypasses fault rules, counts and events, and makes everything durable, so a later `power_loss`
// cannot undo this patch or any earlier unsynced write.
void SimulatedDisk::overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::lock_guard guard(mutex_);
  apply_write(current_, offset, bytes);
  pending_.clear();
  durable_ = current_;
}

// ---- the backend operations ----

std::expected<std::uint64_t, IoError> SimulatedDisk::len() {
  std::lock_guard guard(mutex_);
  // Reports the size of `current_`, which includes unsynced changes.
  if (auto error = begin_call(DiskOp::Len, 0, 0)) return std::unexpected(*error);
  return current_.size();
}

std::expected<std::vector<std::uint8_t>, IoError> SimulatedDisk::read(std::uint64_t offset, std::size_t len) {
  std::lock_guard guard(mutex_);
  if (auto error = begin_call(DiskOp::Read, offset, len)) return std::unexpected(*error);
  // Compares against the remaining length instead of computing offset + len, which could overflow.
  // A zero-length read exactly at the end succeeds.
  if (offset > current_.size() || current_.size() - offset < len) {
    return std::unexpected(IoError::unexpected_eof());
  }
  const auto begin = current_.begin() + static_cast<std::ptrdiff_t>(offset);
  return std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(len));
}

std::expected<void, IoError> SimulatedDisk::set_len(std::uint64_t len) {
  std::lock_guard guard(mutex_);
  if (auto error = begin_call(DiskOp::SetLen, len, 0)) return std::unexpected(*error);
  Pending op{DiskOp::SetLen, len, {}};
  apply(current_, op);
  pending_.push_back(std::move(op));
  return {};
}

std::expected<void, IoError> SimulatedDisk::sync_data() {
  std::lock_guard guard(mutex_);
  if (auto error = begin_call(DiskOp::Sync, 0, 0)) return std::unexpected(*error);
  // Replaying in order keeps durable_ consistent with current_ when writes and truncations
  // interleave.
  for (const Pending& op : pending_) apply(durable_, op);
  pending_.clear();
  return {};
}

std::expected<void, IoError> SimulatedDisk::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::lock_guard guard(mutex_);
  if (auto error = begin_call(DiskOp::Write, offset, data.size())) return std::unexpected(*error);
  // Copies the data, so the caller may reuse its buffer after the call.
  Pending op{DiskOp::Write, offset, std::vector<std::uint8_t>(data.begin(), data.end())};
  apply(current_, op);
  pending_.push_back(std::move(op));
  return {};
}

}  // namespace pelm::testing
