// The untyped cores of the public table handles.
#include "pelm/table.h"

#include "table_core.h"
#include "util/assert.h"
#include "write_transaction.h"

namespace pelm {

// Limits are checked in this order: value, then key, then the pair. When both parts are too large,
// the value's length is the one reported.
StorageResult<void> check_entry_size(std::uint64_t key_length, std::uint64_t value_length) {
  if (value_length > VALUE_LENGTH_LIMIT) return std::unexpected(StorageError::value_too_large(value_length));
  if (key_length > VALUE_LENGTH_LIMIT) return std::unexpected(StorageError::value_too_large(key_length));
  if (key_length + value_length > PAIR_LENGTH_LIMIT) {
    return std::unexpected(StorageError::value_too_large(key_length + value_length));
  }
  return {};
}

namespace detail {

StorageError malformed_item(const TypeName& type, std::size_t length) {
  return StorageError::corrupted(fmt::format("Stored {} item of {} bytes is malformed", type.name(), length));
}

namespace {

void expect_open(const WriteTableCore& core) {
  PELM_ASSERT(core.is_open(), "Table '{}' used after its transaction ended", core.name());
}

// The failure that ended the transaction's usefulness, if one happened.
std::optional<StorageError> failed(const WriteTableCore& core) { return core.transaction().failure(); }

void expect_no_ranges(const WriteTableCore& core) {
  PELM_ASSERT(core.ranges()->live() == 0, "Table '{}' changed while {} of its ranges are alive", core.name(),
              core.ranges()->live());
}

// An error passes through. An absent value returns false without calling visit. visit runs while
// the access guard is still held.
StorageResult<bool> found_value(StorageResult<std::optional<RawAccessGuard>> found, FunctionRef<void(ByteView)> visit) {
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  visit((*found)->bytes());
  return true;
}

}  // namespace

// ---- RawRange ----

RawRange::RawRange(std::unique_ptr<RangeCore> core) : core_(std::move(core)) {}
RawRange::RawRange(RawRange&&) noexcept = default;
RawRange& RawRange::operator=(RawRange&&) noexcept = default;
RawRange::~RawRange() = default;

std::optional<StorageResult<void>> RawRange::next(FunctionRef<void(ByteView, ByteView)> entry) {
  return core_->iter().next_visit(entry);
}

// ---- RawWriteTable ----

RawWriteTable::RawWriteTable(std::unique_ptr<WriteTableCore> core) : core_(std::move(core)) {}
RawWriteTable::RawWriteTable(RawWriteTable&&) noexcept = default;
RawWriteTable& RawWriteTable::operator=(RawWriteTable&&) noexcept = default;
RawWriteTable::~RawWriteTable() = default;

// The size check runs before the prior-failure check and is never recorded on the transaction. A
// tree error is recorded, so every later call on this transaction returns it. The result is true
// when an old value was replaced.
StorageResult<bool> RawWriteTable::insert(ByteView key, ByteView value) {
  expect_open(*core_);
  if (auto fits = check_entry_size(key.size(), value.size()); !fits) return std::unexpected(std::move(fits.error()));
  if (auto failure = failed(*core_)) return std::unexpected(std::move(*failure));
  expect_no_ranges(*core_);
  auto replaced = core_->tree().insert(key, value);
  if (!replaced) {
    core_->transaction().record_failure(replaced.error());
    return std::unexpected(std::move(replaced.error()));
  }
  return replaced->has_value();
}

// Follows the same order as insert. Returns true when the key existed.
StorageResult<bool> RawWriteTable::remove(ByteView key) {
  expect_open(*core_);
  if (auto failure = failed(*core_)) return std::unexpected(std::move(*failure));
  expect_no_ranges(*core_);
  auto removed = core_->tree().remove(key);
  if (!removed) {
    core_->transaction().record_failure(removed.error());
    return std::unexpected(std::move(removed.error()));
  }
  return removed->has_value();
}

// Failed reads are not recorded on the transaction.
StorageResult<bool> RawWriteTable::get(ByteView key, FunctionRef<void(ByteView)> found) const {
  expect_open(*core_);
  if (auto failure = failed(*core_)) return std::unexpected(std::move(*failure));
  return found_value(core_->tree().get(key), found);
}

// The range holds the transaction guard and a registration that counts it in ranges(). That count
// is what expect_no_ranges checks.
StorageResult<RawRange> RawWriteTable::iter() const {
  expect_open(*core_);
  if (auto failure = failed(*core_)) return std::unexpected(std::move(*failure));
  auto range = core_->tree().range(RangeStart::unbounded(), RangeEnd::unbounded());
  if (!range) return std::unexpected(std::move(range.error()));
  return RawRange(
      std::make_unique<RangeCore>(core_->transaction().guard(), std::move(*range), GuardRegistration(core_->ranges())));
}

// Only checks that the table is open. A recorded failure does not block it.
std::uint64_t RawWriteTable::len() const {
  expect_open(*core_);
  return core_->tree().len();
}

const std::string& RawWriteTable::name() const { return core_->name(); }

// ---- RawReadTable ----

RawReadTable::RawReadTable(std::unique_ptr<ReadTableCore> core) : core_(std::move(core)) {}
RawReadTable::RawReadTable(RawReadTable&&) noexcept = default;
RawReadTable& RawReadTable::operator=(RawReadTable&&) noexcept = default;
RawReadTable::~RawReadTable() = default;

// Read tables skip the open and failure checks. The core's guard keeps the snapshot alive.
StorageResult<bool> RawReadTable::get(ByteView key, FunctionRef<void(ByteView)> found) const {
  return core_->tree().visit_value(key, found);
}

StorageResult<RawRange> RawReadTable::iter() const {
  auto range = core_->tree().range();
  if (!range) return std::unexpected(std::move(range.error()));
  // The registration is empty, so read ranges are counted nowhere.
  return RawRange(std::make_unique<RangeCore>(core_->guard(), std::move(*range), GuardRegistration()));
}

std::uint64_t RawReadTable::len() const { return core_->tree().len(); }

const std::string& RawReadTable::name() const { return core_->name(); }

}  // namespace detail
}  // namespace pelm
