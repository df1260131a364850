/*
 * Implements index.add, index.get and index.count on top of the namespace manager. index.add reads
 * the docs and the namespace, embeds the texts through the state's cached embedder, then runs
 * write_documents on the blocking pool, which writes the store first and the index second under
 * the namespace's writer lock. index.get reads one document's text straight from the namespace's
 * store, and index.count reports the document count and quality. Only index.add writes
 * operation-log entries: a start entry before embedding, and a completion entry after a successful
 * write.
 */
#include "api/index.h"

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
}  // namespace

std::expected<void, std::string> write_documents_locked(retrieval::QuantizedIndex& index, const storage::Storage* store,
                                                        const DocumentBatch& batch) {
  // All lengths are checked before anything is written. For example, with dimension 384 and a
  // second vector of 512 floats, the call returns "expected 384, got 512" and neither the store
  // nor the index is touched.
  const std::size_t dimension = index.dimension();
  for (const auto& vector : batch.vectors) {
    if (vector.size() != dimension) {
      return std::unexpected(fmt::format("Vector dimension mismatch: expected {}, got {}", dimension, vector.size()));
    }
  }
  // A null store means a memory-only namespace, so only the index is updated.
  if (store != nullptr) {
    std::vector<storage::DocWrite> items;
    items.reserve(batch.ids.size());
    // Entry i is read from all four lists up to ids.size(), so the lists must have equal lengths.
    for (std::size_t i = 0; i < batch.ids.size(); ++i) {
      const auto& metadata = batch.metadata[i];
      // DocWrite points into the batch's own metadata, or holds null when document i has none. The
      // batch outlives the call.
      items.push_back({batch.ids[i], batch.texts[i], batch.vectors[i], metadata ? &*metadata : nullptr});
    }
    // The store commits before the index is touched, so a store failure returns the store's error
    // text and leaves the index unchanged.
    if (auto written = store->put_batch_with_metadata(items); !written)
      return std::unexpected(written.error().message());
  }
  // Every length was checked, so the index takes the whole batch.
  return index.add_with_metadata(batch.ids, batch.vectors, batch.metadata);
}

std::expected<void, std::string> write_documents(const NamespaceManager& namespaces, std::string_view name,
                                                 const DocumentBatch& batch) {
  // with_namespace returns its own error, the not-found text, when the namespace is missing.
  // Otherwise it wraps the lambda's expected, giving two layers.
  auto outcome = namespaces.with_namespace(name, [&](NamespaceState& ns) {
    // The writer lock serialises writers of this namespace, so the store and the index apply
    // batches in the same order.
    std::lock_guard writer(ns.writer());
    return write_documents_locked(ns.index(), ns.storage(), batch);
  });
  // Flattens the two layers: a missing namespace and a failed write both become one error string.
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

boost::asio::awaitable<Result> handle_index_add(const StateHandle& state, std::vector<json> params) {
  auto docs = params::read_docs(params::param_at(params, 0), "docs");
  if (!docs) co_return std::unexpected(std::move(docs.error()));
  // read_namespace cannot fail, so a missing second param still yields a namespace name.
  const std::string ns = params::read_namespace(params::param_at(params, 1));
  const NamespaceManager& namespaces = *state->namespaces();
  // Checking the namespace first means an unknown namespace costs no embedding.
  const auto config = namespaces.get_config(ns);
  if (!config) {
    co_return std::unexpected(
        rpc::RpcError::namespace_not_found(fmt::format("Namespace not found: '{}'. Create it first.", ns)));
  }
  // The namespace's quality is passed to the embedder and echoed in the reply.
  const std::uint8_t quality = config->quality;
  const std::size_t count = docs->size();

  logging::OperationLogger& log = *state->logger();
  const std::uint64_t entry =
      log.log_operation_start(logging::OperationType::AddDocs, ns, fmt::format("Add {} docs", count));
  // Reads the live document count. It gives 0 if the namespace has vanished.
  auto current_total = [&] {
    return namespaces.with_namespace(ns, [](NamespaceState& s) { return s.doc_count(); }).value_or(0);
  };
  auto reply = [&](std::size_t total) {
    return json{{"added", count}, {"namespace", ns}, {"quality", quality}, {"total", total}};
  };
  // An empty docs list skips embedding and writing, and replies with added 0 and the current
  // total.
  if (count == 0) {
    const std::size_t total = current_total();
    log.log_operation_complete(entry, ns, "No docs to add", 0, json{{"added", 0}});
    co_return reply(total);
  }

  DocumentBatch batch;
  batch.ids.reserve(count);
  batch.texts.reserve(count);
  batch.metadata.reserve(count);
  // Each doc is moved from. docs is not read again.
  for (Doc& doc : *docs) {
    batch.ids.push_back(std::move(doc.id));
    batch.texts.push_back(std::move(doc.text));
    batch.metadata.push_back(std::move(doc.metadata));
  }
  // If embedding fails, the handler returns without a completion log entry.
  auto vectors = co_await state->embed_cached(batch.texts, quality);
  if (!vectors) co_return std::unexpected(std::move(vectors.error()));
  batch.vectors = std::move(*vectors);

  // The commit waits on the disk: off the I/O worker, with both locks taken inside.
  auto written = co_await run_blocking([&] { return write_documents(namespaces, ns, batch); });
  // Every write error becomes operation_failed. This includes not-found when the namespace was
  // deleted after the config check.
  if (!written) co_return std::unexpected(rpc::RpcError::operation_failed(std::move(written.error())));

  // The total is read after the write, so it can include documents from other writers.
  const std::size_t total = current_total();
  log.log_operation_complete(entry, ns, fmt::format("Added {} docs (total: {})", count, total), 0,
                             json{{"added", count}, {"total", total}});
  co_return reply(total);
}

boost::asio::awaitable<Result> handle_index_get(const StateHandle& state, std::vector<json> params) {
  auto id = params::read_string(params::param_at(params, 0), "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string ns = params::read_namespace(params::param_at(params, 1));
  // One read transaction on the current snapshot: it never waits for a writer.
  auto text = state->namespaces()->with_namespace(ns, [&](NamespaceState& s) -> std::optional<std::string> {
    const storage::Storage* store = s.storage();
    if (store == nullptr) return std::nullopt;
    auto read = store->get_doc(*id);
    return read ? std::move(*read) : std::nullopt;  // a failed read reads as no text
  });
  // text stays null when the namespace is missing, the namespace is memory-only, the id is absent,
  // or the read failed. None of these is an error.
  json result{{"id", std::move(*id)}, {"namespace", std::move(ns)}, {"text", nullptr}};
  // text is the with_namespace expected wrapping an optional, so both layers must hold a value.
  if (text && *text) result["text"] = std::move(**text);
  co_return result;
}

boost::asio::awaitable<Result> handle_index_count(const StateHandle& state, std::vector<json> params) {
  std::string ns = params::read_namespace(params::param_at(params, 0));
  auto counted = state->namespaces()->with_namespace(ns, [](NamespaceState& s) {
    return std::pair<std::size_t, std::uint8_t>{s.doc_count(), s.quality()};
  });
  // A missing namespace is the only error here.
  if (!counted) co_return std::unexpected(rpc::RpcError::namespace_not_found(std::move(counted.error())));
  co_return json{{"count", counted->first}, {"namespace", std::move(ns)}, {"quality", counted->second}};
}

}  // namespace kavo::api
