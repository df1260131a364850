/*
 * Removes documents from a namespace. Each handler reads its params, then hands the work to
 * run_blocking inside NamespaceManager::with_namespace. flatten folds the two-level outcome
 * (namespace found, store call succeeded) into one RPC error. index.delete and index.clear bracket
 * the work with operation-log start and complete entries; index.delete_db writes none. Every
 * removal holds the namespace's writer lock and changes the store before the index.
 */
#include "api/removal.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/params.h"
#include "logging/operation_log.h"
#include "runtime.h"
#include "state.h"
#include "storage/db.h"

namespace kavo::api {

namespace {
using nlohmann::json;

// A store failure, or the namespace missing, as the caller reports it.
template <class T>
std::expected<T, rpc::RpcError> flatten(std::expected<std::expected<T, std::string>, std::string> outcome) {
  // The outer error comes from with_namespace when the name is unknown. The inner one carries the
  // store's message, so a missing namespace and a failed transaction give different RPC errors.
  if (!outcome) return std::unexpected(rpc::RpcError::namespace_not_found(std::move(outcome.error())));
  if (!*outcome) return std::unexpected(rpc::RpcError::operation_failed(std::move(outcome->error())));
  return std::move(**outcome);
}

}  // namespace

// The lock spans both the store call and the index call, so no other writer slips in between them.
// A namespace without a store consults only the index.
std::expected<bool, std::string> remove_document(NamespaceState& ns, std::string_view id) {
  std::lock_guard writer(ns.writer());
  bool stored = false;
  if (storage::Storage* store = ns.storage()) {
    auto removed = store->remove(id);
    // Returns before the index is touched, so after a failed store transaction the id is still
    // searchable, matching the unchanged disk.
    if (!removed) return std::unexpected(removed.error().message());
    stored = *removed;
  }
  const bool indexed = ns.index().remove(id);
  // True when either side held the id. For example, an id present only in the index is still
  // reported as deleted.
  return indexed || stored;
}

// A missing or non-string id fails with -32602 before any log entry is started.
boost::asio::awaitable<Result> handle_index_delete(const StateHandle& state, std::vector<json> params) {
  auto id = params::read_string(params::param_at(params, 0), "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  const std::string ns = params::read_namespace(params::param_at(params, 1));
  logging::OperationLogger& log = *state->logger();
  const auto entry =
      log.log_operation_start(logging::OperationType::DeleteDocs, ns, fmt::format("Delete doc '{}'", *id));
  const NamespaceManager& namespaces = *state->namespaces();
  // The job captures this frame's locals by reference: the id, the namespace name and the manager.
  auto job = [&] { return namespaces.with_namespace(ns, [&](NamespaceState& s) { return remove_document(s, *id); }); };
  // On error the handler returns here, so the started log entry gets no completion.
  auto deleted = flatten(co_await run_blocking(job));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // An id held by neither side is still a success, logged as "not found" and returned with deleted
  // false.
  log.log_operation_complete(entry, ns, fmt::format("Doc '{}' {}", *id, *deleted ? "deleted" : "not found"), 0,
                             json{{"deleted", *deleted}, {"id", *id}});
  co_return json{{"deleted", *deleted}, {"id", std::move(*id)}, {"namespace", ns}};
}

boost::asio::awaitable<Result> handle_index_clear(const StateHandle& state, std::vector<json> params) {
  const std::string ns = params::read_namespace(params::param_at(params, 0));
  logging::OperationLogger& log = *state->logger();
  const auto entry = log.log_operation_start(logging::OperationType::ClearNamespace, ns, "Clear all docs");
  const NamespaceManager& namespaces = *state->namespaces();
  auto job = [&] {
    // The store is cleared first; the index is emptied only after that succeeds, so a failed clear
    // leaves search results matching disk.
    return namespaces.with_namespace(ns, [](NamespaceState& s) -> std::expected<bool, std::string> {
      std::lock_guard writer(s.writer());
      if (const storage::Storage* store = s.storage()) {
        if (auto cleared = store->clear(); !cleared) return std::unexpected(cleared.error().message());
      }
      s.index().clear();
      return true;
    });
  };
  auto cleared = flatten(co_await run_blocking(job));
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  log.log_operation_complete(entry, ns, "Namespace cleared", 0, json::object());
  co_return json{{"cleared", true}, {"namespace", ns}};
}

boost::asio::awaitable<Result> handle_index_delete_db(const StateHandle& state, std::vector<json> params) {
  const std::string ns = params::read_namespace(params::param_at(params, 0));
  const NamespaceManager& namespaces = *state->namespaces();
  auto job = [&] {
    return namespaces.with_namespace(ns, [](NamespaceState& s) -> std::expected<bool, std::string> {
      std::lock_guard writer(s.writer());
      storage::Storage* store = s.storage();
      // A namespace kept only in memory just has its index emptied, and the call succeeds.
      if (store == nullptr) {
        s.index().clear();
        return true;
      }
      // A failed clear changes nothing; past it the rows are gone, so the index follows
      // whether or not the file could be replaced.
      if (auto cleared = store->clear(); !cleared) return std::unexpected(cleared.error().message());
      // From here the rows are gone from disk, so the index is emptied before the file step. An
      // error returned after this point leaves both empty.
      s.index().clear();
      // Ends on a fresh empty file at the same path, attached, so later writes survive a restart.
      if (auto replaced = store->delete_database_file(); !replaced) return std::unexpected(replaced.error().message());
      return true;
    });
  };
  auto deleted = flatten(co_await run_blocking(job));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // The reply always reports true; every failure left through flatten above.
  co_return json{{"deleted", true}, {"namespace", ns}};
}

}  // namespace kavo::api
