// The public transaction handles.
#include "pelm/transaction.h"

#include "database_access.h"
#include "table_core.h"
#include "util/assert.h"

namespace pelm {

namespace {

// Converts the caller's location for open_table.
SourceLocation location_of(const std::source_location& loc) {
  return SourceLocation{loc.file_name(), loc.line(), loc.column()};
}

}  // namespace

// ---- WriteTransaction ----

WriteTransaction::WriteTransaction(std::shared_ptr<detail::WriteTransactionState> state) : state_(std::move(state)) {}

WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept : state_(std::move(other.state_)) {}

// Ends the current transaction before taking over the other's state.
WriteTransaction& WriteTransaction::operator=(WriteTransaction&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
  }
  return *this;
}

WriteTransaction::~WriteTransaction() { end(); }

// Does nothing once the state is gone, so end can run from the destructor and from move
// assignment.
void WriteTransaction::end() noexcept {
  if (!state_) return;
  state_->drop();
  state_.reset();
}

std::uint64_t WriteTransaction::id() const {
  PELM_ASSERT(state_ != nullptr, "a write transaction used after it ended");
  return state_->transaction_id().raw();
}

std::expected<detail::RawWriteTable, TableError> WriteTransaction::open_raw(std::string_view name,
                                                                            const detail::TableTypes& types,
                                                                            std::source_location caller) {
  PELM_ASSERT(state_ != nullptr, "a write transaction used after it ended");
  auto core = state_->open_table(name, types, location_of(caller));
  if (!core) return std::unexpected(std::move(core.error()));
  return detail::RawWriteTable(std::move(*core));
}

std::expected<void, CommitError> WriteTransaction::commit() {
  PELM_ASSERT(state_ != nullptr, "a write transaction committed after it ended");
  // Moving the state out ends this handle whatever commit returns. Any later use trips the assert.
  const auto state = std::move(state_);
  return state->commit();
}

std::expected<void, StorageError> WriteTransaction::abort() {
  PELM_ASSERT(state_ != nullptr, "a write transaction aborted after it ended");
  // As with commit, the handle is ended even when abort fails.
  const auto state = std::move(state_);
  return state->abort();
}

// ---- ReadTransaction ----

ReadTransaction::ReadTransaction(std::shared_ptr<detail::ReadTransactionState> state) : state_(std::move(state)) {}
ReadTransaction::ReadTransaction(ReadTransaction&&) noexcept = default;
ReadTransaction& ReadTransaction::operator=(ReadTransaction&&) noexcept = default;
ReadTransaction::~ReadTransaction() = default;

std::uint64_t ReadTransaction::snapshot_id() const { return state_->snapshot().raw(); }

std::expected<detail::RawReadTable, TableError> ReadTransaction::open_raw(std::string_view name,
                                                                          const detail::TableTypes& types) const {
  auto definition = state_->catalog().get_table(name, types);
  if (!definition) return std::unexpected(std::move(definition.error()));
  // A lookup that succeeds but finds nothing becomes TableDoesNotExist.
  if (!*definition) return std::unexpected(TableError::TableDoesNotExist{std::string(name)});
  PELM_ASSERT((*definition)->table_kind == TableKind::Plain, "a multimap table passed the plain-table checks");
  auto tree =
      UntypedBtree::create((*definition)->table_root, TreeLayout{types.key_width, types.value_width, types.key_compare},
                           PageHint::Clean, state_->guard(), state_->mem());
  if (!tree) return std::unexpected(TableError(std::move(tree.error())));
  return detail::RawReadTable(
      std::make_unique<detail::ReadTableCore>(std::string(name), std::move(*tree), state_->guard()));
}

}  // namespace pelm
