// Namespace administration: namespace.list, namespace.stats, namespace.create and
// namespace.delete. (No header of its own: one named namespace.h here would shadow the
// manager's for every quoted include in this folder.)
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/params.h"
#include "config.h"
#include "logging/operation_log.h"
#include "runtime.h"
#include "state.h"
#include "storage/db.h"

namespace kavo::api {

namespace {

using nlohmann::json;

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The name of create and delete: a non-empty string; nothing else of it is checked here.
std::expected<std::string, rpc::RpcError> read_name(const std::vector<json>& params) {
  auto name = params::read_string(params::param_at(params, 0), "name");
  if (!name) return std::unexpected(std::move(name.error()));
  if (name->empty()) return std::unexpected(rpc::RpcError::invalid_params("Namespace name cannot be empty"));
  return std::move(*name);
}

rpc::RpcError task_failed(std::exception_ptr error) {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return rpc::RpcError::operation_failed(fmt::format("Task join error: {}", what));
}

// A quality level as namespace.create takes it: the low 8 bits of a plain non-negative
// integer, else 1; then 0 gives 1 and anything above 4 gives 4.
std::uint8_t read_create_quality(const json& value) {
  return std::clamp<std::uint8_t>(params::read_quality(value, 1), 1, 4);
}

json namespace_summary(const NamespaceInfo& info) {
  return json{{"doc_count", info.doc_count},
              {"embed_dim", quality_dimension(info.quality)},
              {"name", info.name},
              {"quality", info.quality},
              {"quality_name", quality_display_name(info.quality)},
              {"storage_mb", megabytes(info.storage_bytes)}};
}

}  // namespace

boost::asio::awaitable<Result> handle_namespace_list(const StateHandle& state, json) {
  json items = json::array();
  for (const auto& info : state->namespaces()->list()) items.push_back(namespace_summary(info));
  co_return json{{"namespaces", std::move(items)}};
}

boost::asio::awaitable<Result> handle_namespace_stats(const StateHandle& state, std::vector<json> params) {
  // The name as given, the empty string included; only a missing or non-string name is "default".
  const json& given = params::param_at(params, 0);
  const std::string name = given.is_string() ? given.get<std::string>() : std::string("default");
  auto stats = state->namespaces()->with_namespace(name, [](NamespaceState& ns) {
    const storage::Storage* store = ns.storage();
    const std::uint64_t bytes = store ? store->size_bytes() : 0;
    json out = namespace_summary({ns.name(), ns.doc_count(), bytes, ns.quality()});
    out["storage_bytes"] = bytes;
    return out;
  });
  if (!stats) co_return std::unexpected(rpc::RpcError::namespace_not_found(std::move(stats.error())));
  co_return std::move(*stats);
}

boost::asio::awaitable<Result> handle_namespace_create(const StateHandle& state, std::vector<json> params) {
  auto name = read_name(params);
  if (!name) co_return std::unexpected(std::move(name.error()));
  const std::uint8_t quality = read_create_quality(params::param_at(params, 1));
  if (!state->embedderd_client()) {
    co_return std::unexpected(rpc::RpcError::unavailable(
        fmt::format("Embedder for quality {} ({}) not available", quality, quality_display_name(quality))));
  }
  logging::OperationLogger& log = *state->logger();
  const auto entry = log.log_operation_start(logging::OperationType::CreateNamespace, *name,
                                             fmt::format("Create namespace '{}' Q{}", *name, quality));
  // The job owns what it needs, so it runs to its end even when this call is dropped. A
  // namespace made here is stored from the start: one whose store cannot be made (a full
  // disk) is refused and left nowhere, rather than run in memory and lost at the restart.
  auto job = [manager = state->namespaces(), ns = *name, quality] {
    return manager->create(ns, quality, StoreFailure::fail);
  };
  std::exception_ptr failure;
  kavo::Result<bool> created = false;
  try {
    created = co_await run_blocking(job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected(task_failed(failure));
  if (!created) co_return std::unexpected(rpc::RpcError::namespace_create_failed(created.error().message()));
  log.log_operation_complete(entry, *name,
                             fmt::format("Namespace '{}' {}", *name, *created ? "created" : "already exists"), 0,
                             json{{"created", *created}, {"name", *name}, {"quality", quality}});
  co_return json{{"created", *created},
                 {"embed_dim", quality_dimension(quality)},
                 {"name", *name},
                 {"quality", quality},
                 {"quality_name", quality_display_name(quality)}};
}

boost::asio::awaitable<Result> handle_namespace_delete(const StateHandle& state, std::vector<json> params) {
  auto name = read_name(params);
  if (!name) co_return std::unexpected(std::move(name.error()));
  logging::OperationLogger& log = *state->logger();
  const auto entry = log.log_operation_start(logging::OperationType::DeleteNamespace, *name,
                                             fmt::format("Delete namespace '{}'", *name));
  auto job = [manager = state->namespaces(), ns = *name] { return manager->remove(ns); };
  std::exception_ptr failure;
  kavo::Result<DeleteResult> removed = DeleteResult{};
  try {
    removed = co_await run_blocking(job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected(task_failed(failure));
  if (!removed) co_return std::unexpected(rpc::RpcError::namespace_delete_failed(removed.error().message()));
  const DeleteResult& r = *removed;
  log.log_operation_complete(entry, *name,
                             fmt::format("Namespace '{}' deleted ({} docs removed)", r.name, r.docs_removed), 0,
                             json{{"deleted", r.deleted}, {"docs_removed", r.docs_removed}, {"name", r.name}});
  co_return json{{"deleted", r.deleted}, {"docs_removed", r.docs_removed}, {"name", r.name}};
}

}  // namespace kavo::api
