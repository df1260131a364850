/*
 * Handlers for client-supplied vectors. vectors.add checks every entry's length against the
 * namespace's configured dimension, then writes store and index together on the blocking pool
 * through write_vectors. vectors.get reads a vector from the index and its text from the store in
 * one with_namespace call. vectors.delete runs remove_document on the blocking pool.
 * vectors.search scans the index and then fetches the hits' texts through the state in one batch.
 * add, delete and search record their work in the operation log; get writes no entry.
 */
#include "api/vectors.h"

#include <cmath>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/params.h"
#include "api/removal.h"
#include "config.h"
#include "kbase/keyed_hash.h"
#include "kjson/kjson.h"
#include "logging/operation_log.h"
#include "runtime.h"
#include "state.h"
#include "storage/db.h"

namespace kavo::api {

namespace {

using nlohmann::json;

// A NaN or infinite component or score is sent as null; any finite float is widened to double, so
// 0.5f becomes 0.5.
json number_or_null(float value) { return std::isfinite(value) ? json(static_cast<double>(value)) : json(); }

// Store first, then the index, under the writer lock: a failed commit leaves both as they were.
// The store's transaction also drops any "meta" row of these ids, as the index drops their
// metadata, so it does not come back at the next start.
std::expected<void, std::string> write_vectors(NamespaceState& ns, const std::vector<VectorEntry>& entries,
                                               const std::vector<std::string>& ids,
                                               const std::vector<std::vector<float>>& vectors) {
  // The lock is held over the recheck, the store commit and the index add, so no other writer can
  // act between the store and the index.
  std::lock_guard writer(ns.writer());
  // The lengths were checked against the configuration read before the hop to this thread;
  // a namespace replaced at another quality meanwhile must not get them in its store.
  const std::size_t dimension = ns.index().dimension();
  for (const auto& vector : vectors) {
    if (vector.size() != dimension) {
      return std::unexpected(fmt::format("Vector dimension mismatch: expected {}, got {}", dimension, vector.size()));
    }
  }
  // A namespace with no store has only its index written.
  if (const storage::Storage* store = ns.storage()) {
    std::vector<storage::DocWrite> items;
    items.reserve(entries.size());
    for (const auto& entry : entries) {
      // Each item's text view points into entries, which must stay alive until put_batch returns.
      // An absent text is passed as a default, empty view.
      items.push_back(
          {entry.id, entry.text ? std::string_view(*entry.text) : std::string_view(), entry.vector, nullptr});
    }
    if (auto written = store->put_batch(items); !written) return std::unexpected(written.error().message());
  }
  return ns.index().add(ids, vectors);
}

}  // namespace

// The record is built once, on the first call, as a function-local static. Because "text" is
// defaulted, an entry may leave it out.
const kjson::Record<VectorEntry>& kjson_record(std::type_identity<VectorEntry>) {
  static const kjson::Record<VectorEntry> record{"VectorEntry",
                                                 {
                                                     kjson::field<&VectorEntry::id>("id"),
                                                     kjson::field<&VectorEntry::vector>("vector"),
                                                     kjson::field<&VectorEntry::text>("text", kjson::defaulted),
                                                 }};
  return record;
}

std::expected<std::vector<VectorEntry>, kjson::Error> read_vector_entries(const json& value) {
  return kjson::from_value<std::vector<VectorEntry>>(value);
}

// The params are [entries, namespace]. Malformed entries and an unknown namespace are rejected
// before the log entry is opened, so they leave no record. Every later failure path comes after
// the start of the log entry.
boost::asio::awaitable<Result> handle_vectors_add(const StateHandle& state, std::vector<json> params) {
  auto entries = read_vector_entries(params::param_at(params, 0));
  if (!entries) co_return std::unexpected(params::invalid_param("entries", entries.error()));
  const std::string ns = params::read_namespace(params::param_at(params, 1));
  const NamespaceManager& namespaces = *state->namespaces();
  const auto config = namespaces.get_config(ns);
  if (!config) {
    co_return std::unexpected(
        rpc::RpcError::namespace_not_found(fmt::format("Namespace not found: '{}'. Create it first.", ns)));
  }
  // This dimension comes from the configuration read here, before the hop to the blocking pool.
  // write_vectors checks the lengths again against the live index.
  const std::size_t dimension = quality_dimension(config->quality);
  const std::size_t count = entries->size();
  logging::OperationLogger& log = *state->logger();
  const auto entry =
      log.log_operation_start(logging::OperationType::VectorsAdd, ns, fmt::format("Add {} vectors", count));
  // The count is read fresh on each call. A namespace that is gone by then reads as 0.
  auto current_total = [&] {
    return namespaces.with_namespace(ns, [](NamespaceState& s) { return s.doc_count(); }).value_or(0);
  };
  // An empty batch is completed in the log without a trip to the blocking pool. The reply still
  // reports the namespace's current total.
  if (count == 0) {
    const std::size_t total = current_total();
    log.log_operation_complete(entry, ns, "No vectors to add", 0, json{{"added", 0}});
    co_return json{{"added", 0}, {"namespace", ns}, {"total", total}};
  }
  // Every entry is checked before anything is written, so one bad length rejects the whole batch.
  // For example, at dimension 384 an entry with 768 values yields invalid_params and a logged
  // error.
  for (const auto& e : *entries) {
    if (e.vector.size() != dimension) {
      std::string message =
          fmt::format("Vector dimension mismatch for '{}': expected {}, got {}", e.id, dimension, e.vector.size());
      log.log_operation_error(entry, ns, message, 0);
      co_return std::unexpected(rpc::RpcError::invalid_params(std::move(message)));
    }
  }
  // The index takes ids and vectors as parallel arrays, so they are copied out here. entries
  // itself is still passed along because the store also needs each entry's text.
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
  ids.reserve(count);
  vectors.reserve(count);
  for (const auto& e : *entries) {
    ids.push_back(e.id);
    vectors.push_back(e.vector);
  }
  // The job captures by reference. entries, ids and vectors live in the coroutine frame, which
  // stays suspended at the co_await until the job has finished.
  auto job = [&] {
    return namespaces.with_namespace(ns, [&](NamespaceState& s) { return write_vectors(s, *entries, ids, vectors); });
  };
  auto written = co_await run_blocking(job);
  // The outer error is with_namespace's, returned when the namespace no longer exists by the time
  // the job runs. The inner error is the store's or the index's. Both layers are reported as
  // operation_failed.
  if (!written) co_return std::unexpected(rpc::RpcError::operation_failed(std::move(written.error())));
  if (!*written) co_return std::unexpected(rpc::RpcError::operation_failed(std::move(written->error())));
  // The total is read after the write, so it includes this batch.
  const std::size_t total = current_total();
  log.log_operation_complete(entry, ns, fmt::format("Added {} vectors (total: {})", count, total), 0,
                             json{{"added", count}, {"total", total}});
  co_return json{{"added", count}, {"namespace", ns}, {"total", total}};
}

// The params are [id, namespace]. An id missing from the index gives a null vector. The text is
// null when there is no store, no stored row, or a failed read.
boost::asio::awaitable<Result> handle_vectors_get(const StateHandle& state, std::vector<json> params) {
  auto id = params::read_string(params::param_at(params, 0), "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string ns = params::read_namespace(params::param_at(params, 1));
  const NamespaceManager& namespaces = *state->namespaces();
  const auto config = namespaces.get_config(ns);
  if (!config)
    co_return std::unexpected(rpc::RpcError::namespace_not_found(fmt::format("Namespace not found: '{}'", ns)));
  const std::size_t dimension = quality_dimension(config->quality);
  using Found = std::pair<std::optional<std::vector<float>>, std::optional<std::string>>;
  // The index and the store are read inside one with_namespace call.
  auto found = namespaces.with_namespace(ns, [&](NamespaceState& s) -> Found {
    Found out{s.index().get_vector(*id), std::nullopt};
    if (const storage::Storage* store = s.storage()) {
      auto text = store->get_doc(*id);
      if (text) out.second = std::move(*text);  // a failed read reads as no text
    }
    return out;
  });
  // The namespace can vanish between get_config and this call; that case also reports
  // namespace_not_found.
  if (!found) co_return std::unexpected(rpc::RpcError::namespace_not_found(std::move(found.error())));
  json vector;
  if (found->first) {
    json::array_t values;
    values.reserve(found->first->size());
    for (float v : *found->first) values.push_back(number_or_null(v));
    vector = std::move(values);
  }
  json text = found->second ? json(std::move(*found->second)) : json();
  // "dimensions" is the configured dimension, and it is present even when the vector is null.
  co_return json{{"dimensions", dimension},
                 {"id", std::move(*id)},
                 {"namespace", std::move(ns)},
                 {"text", std::move(text)},
                 {"vector", std::move(vector)}};
}

// The params are [id, namespace]. The log entry is opened before the namespace is looked up.
boost::asio::awaitable<Result> handle_vectors_delete(const StateHandle& state, std::vector<json> params) {
  auto id = params::read_string(params::param_at(params, 0), "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  const std::string ns = params::read_namespace(params::param_at(params, 1));
  logging::OperationLogger& log = *state->logger();
  const auto entry =
      log.log_operation_start(logging::OperationType::VectorsDelete, ns, fmt::format("Delete vector '{}'", *id));
  const NamespaceManager& namespaces = *state->namespaces();
  auto job = [&] { return namespaces.with_namespace(ns, [&](NamespaceState& s) { return remove_document(s, *id); }); };
  auto outcome = co_await run_blocking(job);
  // An outer error means no such namespace, while an inner error is a failed removal.
  if (!outcome) co_return std::unexpected(rpc::RpcError::namespace_not_found(std::move(outcome.error())));
  if (!*outcome) co_return std::unexpected(rpc::RpcError::operation_failed(std::move(outcome->error())));
  // A false result means the id was not there. That is a success reply with "deleted": false, not
  // an error.
  const bool deleted = **outcome;
  log.log_operation_complete(entry, ns, fmt::format("Vector '{}' {}", *id, deleted ? "deleted" : "not found"), 0,
                             json{{"deleted", deleted}, {"id", *id}});
  co_return json{{"deleted", deleted}, {"id", std::move(*id)}, {"namespace", ns}};
}

// The params are [vector, top_k, namespace]. top_k becomes 10 when read_unsigned yields nothing.
boost::asio::awaitable<Result> handle_vectors_search(const StateHandle& state, std::vector<json> params) {
  auto query = params::read_required<std::vector<float>>(params::param_at(params, 0), "vector");
  if (!query) co_return std::unexpected(std::move(query.error()));
  // All 64 bits: the scan keeps at most as many hits as there are entries.
  const std::uint64_t top_k = params::read_unsigned(params::param_at(params, 1)).value_or(10);
  const std::string ns = params::read_namespace(params::param_at(params, 2));
  const NamespaceManager& namespaces = *state->namespaces();
  const auto config = namespaces.get_config(ns);
  if (!config)
    co_return std::unexpected(rpc::RpcError::namespace_not_found(fmt::format("Namespace not found: '{}'", ns)));
  const std::size_t dimension = quality_dimension(config->quality);
  if (query->size() != dimension) {
    co_return std::unexpected(rpc::RpcError::invalid_params(
        fmt::format("Vector dimension mismatch: expected {}, got {}", dimension, query->size())));
  }
  logging::OperationLogger& log = *state->logger();
  const auto entry =
      log.log_operation_start(logging::OperationType::VectorsSearch, ns, fmt::format("Vector search top_k={}", top_k));
  // Unlike add and delete, the scan runs directly in the handler, not on the blocking pool.
  auto scanned = namespaces.with_namespace(
      ns, [&](NamespaceState& s) { return s.index().search_with_filters(*query, static_cast<std::size_t>(top_k)); });
  if (!scanned) co_return std::unexpected(rpc::RpcError::namespace_not_found(std::move(scanned.error())));
  if (!*scanned) co_return std::unexpected(rpc::RpcError::operation_failed(std::move(scanned->error())));
  std::vector<Hit>& hits = **scanned;

  // The texts are fetched after with_namespace returns, with one get_doc_texts call for all the
  // hit ids.
  std::vector<std::string> hit_ids;
  hit_ids.reserve(hits.size());
  for (const Hit& hit : hits) hit_ids.push_back(hit.id);
  std::unordered_map<std::string, std::string, kbase::KeyedStringHash> texts;
  // try_emplace keeps the first text returned for a repeated id. A hit with no entry in the map
  // gets a null text.
  for (auto& [id, text] : state->get_doc_texts(ns, hit_ids)) texts.try_emplace(std::move(id), std::move(text));
  json::array_t objects;
  objects.reserve(hits.size());
  for (Hit& hit : hits) {
    // The lookup must come before the next line moves hit.id into the reply object.
    auto text = texts.find(hit.id);
    json object{{"id", std::move(hit.id)}, {"score", number_or_null(hit.score)}};
    object["text"] = text == texts.end() ? json() : json(text->second);
    objects.push_back(std::move(object));
  }
  // n counts the hits actually returned, which can be fewer than top_k.
  const std::size_t n = objects.size();
  log.log_operation_complete(entry, ns, fmt::format("Found {} hits", n), 0, json{{"hits", n}, {"top_k", top_k}});
  co_return json{{"hits", std::move(objects)}, {"namespace", ns}};
}

}  // namespace kavo::api
