/*
 * Answers search and rerank. search embeds the query at the namespace's quality and scans the
 * index with optional filters. When reranking it fetches twice top_k candidates, rescores them
 * through the rerank daemon and maps the new scores back with apply_rerank. It then cuts the list
 * to top_k and attaches the stored texts. rerank sends the caller's docs straight to the daemon
 * and returns its list cut to top_k. Both build each hit through hit_object and write
 * operation-log start and complete entries.
 */
#include "api/search.h"

#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/params.h"
#include "kbase/keyed_hash.h"
#include "logging/operation_log.h"
#include "state.h"

namespace kavo::api {

namespace {

using nlohmann::json;

// Keeps hit order, so the text lookups run over the ids in ranking order.
std::vector<std::string> ids_of(const std::vector<Hit>& hits) {
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const Hit& hit : hits) ids.push_back(hit.id);
  return ids;
}

}  // namespace

// The result follows the reranker's order and scores, with metadata taken from the matching
// candidate. For example, candidates [a, b, c] and reranked [c, x, a, c] give [c, a]: x is
// unknown, the second c is a repeat, and b is dropped because the reranker did not return it.
std::vector<Hit> apply_rerank(std::vector<Hit> candidates, std::vector<Hit> reranked) {
  // Candidate ids are distinct (one index entry each); a position is used up once taken.
  std::unordered_map<std::string_view, std::size_t, kbase::KeyedStringHash> position;
  position.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) position.emplace(candidates[i].id, i);
  std::vector<bool> taken(candidates.size(), false);
  std::vector<Hit> hits;
  // The output can be no longer than either list, since each kept hit needs both a reranked entry
  // and an unused candidate.
  hits.reserve(std::min(candidates.size(), reranked.size()));
  for (Hit& hit : reranked) {
    auto it = position.find(hit.id);
    if (it == position.end() || taken[it->second]) continue;
    taken[it->second] = true;
    hits.push_back(Hit{std::move(hit.id), hit.score, std::move(candidates[it->second].metadata)});
  }
  return hits;
}

json hit_object(Hit hit) {
  json object = json::object();
  object["id"] = std::move(hit.id);
  // The metadata key appears only when the hit carries metadata; it is not written as null.
  if (hit.metadata) object["metadata"] = std::move(*hit.metadata);
  // A NaN or infinite score is written as JSON null, so the reply never holds a non-finite number.
  object["score"] = std::isfinite(hit.score) ? json(static_cast<double>(hit.score)) : json();
  return object;
}

boost::asio::awaitable<Result> handle_search(const StateHandle& state, std::vector<json> params) {
  auto query = params::read_string(params::param_at(params, 0), "query");
  if (!query) co_return std::unexpected(std::move(query.error()));
  // Defaults: top_k 10, namespace "default", and reranking on unless rerank is exactly false.
  const std::uint32_t top_k = params::read_top_k(params::param_at(params, 1));
  const std::string ns = params::read_namespace(params::param_at(params, 2));
  const bool rerank_asked = params::read_flag(params::param_at(params, 3), true);
  // None when filters are absent, not an object, or hold any non-string member; the scan then runs
  // unfiltered or with the map it got.
  const auto filters = params::read_filters(params::param_at(params, 4));

  logging::OperationLogger& log = *state->logger();
  // The start entry is written before the namespace is checked, so an unknown namespace leaves a
  // started entry behind.
  const std::uint64_t entry =
      log.log_operation_start(logging::OperationType::Search, ns, fmt::format("Search '{}' top_k={}", *query, top_k));
  const NamespaceManager& namespaces = *state->namespaces();
  // Checking the config first rejects an unknown namespace before any embedding call, and supplies
  // the quality used to embed.
  const auto config = namespaces.get_config(ns);
  if (!config)
    co_return std::unexpected(rpc::RpcError::namespace_not_found(fmt::format("Namespace not found: '{}'", ns)));

  std::vector<std::string> query_texts(1, *query);
  auto embedded = co_await state->embed_cached(std::move(query_texts), config->quality);
  if (!embedded) co_return std::unexpected(std::move(embedded.error()));
  // An empty embed result leaves an empty query vector, which is passed to the scan as it is.
  const std::vector<float> query_vector = embedded->empty() ? std::vector<float>() : std::move(embedded->front());

  // The reply's "reranked" reports this decision even when no texts are found below and the daemon
  // is never called.
  const bool reranked = rerank_asked && state->embedderd_client() != nullptr;
  // Reranking widens the pool, e.g. top_k 5 scans for 10 candidates, so reordering can lift hits
  // from beyond the first five.
  const std::size_t wanted = reranked ? 2 * static_cast<std::size_t>(top_k) : top_k;
  // The scan stays on this worker: it takes only read locks and never touches the disk.
  auto scanned = namespaces.with_namespace(
      ns, [&](NamespaceState& s) { return s.index().search_with_filters(query_vector, wanted, filters); });
  // The same two levels as flatten: an unknown namespace, then a failed scan.
  if (!scanned) co_return std::unexpected(rpc::RpcError::namespace_not_found(std::move(scanned.error())));
  if (!*scanned) co_return std::unexpected(rpc::RpcError::operation_failed(std::move(scanned->error())));
  std::vector<Hit> hits = std::move(**scanned);

  if (reranked) {
    // Only candidates with a stored text are sent. If none have one, the hits keep their scan
    // order and scores.
    auto pairs = state->get_doc_texts(ns, ids_of(hits));
    if (!pairs.empty()) {
      auto scored = co_await state->rerank_via(*query, std::move(pairs));
      if (!scored) co_return std::unexpected(std::move(scored.error()));
      // Candidates the daemon did not score drop out here, so fewer than top_k hits can remain.
      hits = apply_rerank(std::move(hits), std::move(*scored));
    }
  }
  // Cuts the widened list, e.g. 10 reranked hits down to 5; it also bounds a plain scan that
  // returned more than top_k.
  if (hits.size() > top_k) hits.resize(top_k);

  const std::vector<std::string> final_ids = ids_of(hits);
  std::unordered_map<std::string, std::string, kbase::KeyedStringHash> texts;
  // Texts are looked up again for the final ids only; a hit without a stored text gets "text":
  // null.
  for (auto& [id, text] : state->get_doc_texts(ns, final_ids)) texts[std::move(id)] = std::move(text);
  json::array_t objects;
  objects.reserve(hits.size());
  for (Hit& hit : hits) {
    // The lookup runs before hit_object, which moves hit.id away.
    auto text = texts.find(hit.id);
    json object = hit_object(std::move(hit));
    object["text"] = text == texts.end() ? json() : json(std::move(text->second));
    objects.push_back(std::move(object));
  }

  const std::size_t count = objects.size();
  log.log_operation_complete(entry, ns, fmt::format("Search returned {} hits", count), 0,
                             json{{"hits", count}, {"query", *query}, {"reranked", reranked}});
  json result = json::object();
  result["hits"] = std::move(objects);
  result["namespace"] = ns;
  result["quality"] = config->quality;
  result["reranked"] = reranked;
  co_return result;
}

// Needs query and docs; top_k defaults to 10. No namespace is involved.
boost::asio::awaitable<Result> handle_rerank(const StateHandle& state, std::vector<json> params) {
  auto query = params::read_string(params::param_at(params, 0), "query");
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto docs = params::read_docs(params::param_at(params, 1), "docs");
  if (!docs) co_return std::unexpected(std::move(docs.error()));
  const std::uint32_t top_k = params::read_top_k(params::param_at(params, 2));
  const std::size_t count = docs->size();

  // rerank has no namespace; its log entries go under "default".
  logging::OperationLogger& log = *state->logger();
  const std::uint64_t entry = log.log_operation_start(logging::OperationType::Rerank, "default",
                                                      fmt::format("Rerank {} docs for '{}'", count, *query));
  std::vector<RerankDoc> pairs;
  pairs.reserve(count);
  // Ids and texts are moved out of docs, which is not used again.
  for (Doc& doc : *docs) pairs.emplace_back(std::move(doc.id), std::move(doc.text));
  auto scored = co_await state->rerank_via(*query, std::move(pairs));
  if (!scored) co_return std::unexpected(std::move(scored.error()));
  // The daemon's list as it came, only cut.
  std::vector<Hit>& hits = *scored;
  // Order and scores are the daemon's; top_k only truncates, e.g. 8 results with top_k 3 keep the
  // first 3.
  if (hits.size() > top_k) hits.resize(top_k);

  json::array_t objects;
  objects.reserve(hits.size());
  for (Hit& hit : hits) objects.push_back(hit_object(std::move(hit)));
  const std::size_t returned = objects.size();
  log.log_operation_complete(entry, "default", fmt::format("Reranked {} docs, returned {}", count, returned), 0,
                             json{{"doc_count", count}, {"query", *query}, {"returned", returned}});
  // The result is a bare array of hits, with no namespace or reranked fields.
  co_return json(std::move(objects));
}

}  // namespace kavo::api
