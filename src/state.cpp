/*
 * Builds the one shared server state and answers queries against it. The constructor opens the
 * corpus store into its slot when it can and creates the operation logger on the same
 * process-manager client object, and with_embedderd_client attaches the daemon client afterwards.
 * embed_cached merges cache hits with a single daemon request for the misses, writing the fresh
 * vectors back on the blocking pool before it returns, and rerank_via forwards to the daemon.
 * corpus() opens the store lazily under the slot's lock, while corpus_count reads without that
 * lock.
 */
#include "state.h"

#include <fmt/format.h>

#include "config.h"
#include "logger/event.h"
#include "runtime.h"

namespace kavo {

namespace {

constexpr std::string_view kTarget = "kavo_embedder_lib::state";

}  // namespace

AppState::AppState(std::uint8_t quality, std::shared_ptr<NamespaceManager> namespaces, std::string corpus_path,
                   std::shared_ptr<storage::EmbeddingCache> embedding_cache, ProcClient proc_client,
                   boost::asio::any_io_executor executor)
    : namespaces_(std::move(namespaces)),
      corpus_path_(std::move(corpus_path)),
      embedding_cache_(std::move(embedding_cache)),
      proc_client_(std::make_shared<const ProcClient>(std::move(proc_client))),
      jobs_(std::make_shared<JobTable>()),
      corpus_storage_(std::make_shared<storage::CorpusSlot>()),
      quality_(quality) {
  // A store that cannot be opened now is opened on demand by corpus().
  if (auto corpus = storage::CorpusStorage::open(corpus_path_)) {
    corpus_storage_->lock().fill(std::move(*corpus));
    KLOG_INFO(kTarget, "Opened corpus database at {}", corpus_path_);
  }
  // The cache count is taken only when Info logging is compiled in, so other builds skip the read
  // entirely.
  if constexpr (klog::statically_enabled(klog::Level::Info)) {
    // An empty cache logs nothing.
    if (std::uint64_t cached = embedding_cache_->count(); cached != 0) {
      KLOG_INFO(kTarget, "Embedding cache: {} cached vectors", cached);
    }
  }
  // The operation log shares the one process-manager client object.
  logger_ = std::make_shared<logging::OperationLogger>(proc_client_, std::move(executor));
}

// The state is taken by value and returned, so start-up writes state =
// with_embedderd_client(std::move(state), client) and the client is set before anything shares the
// state.
AppState AppState::with_embedderd_client(AppState state, std::shared_ptr<const EmbedderdClient> client) {
  state.embedderd_client_ = std::move(client);
  return state;
}

std::string_view AppState::models_loaded() const { return embedderd_client_ ? "remote(embedderd)" : ""; }

StateInfo AppState::info() const {
  StateInfo info;
  info.models_loaded = models_loaded();
  info.reranker_available = embedderd_client_ != nullptr;
  info.total_doc_count = namespaces_->total_doc_count();
  info.namespace_count = namespaces_->namespace_count();
  // corpus_count never opens a store, so info reports 0 while no corpus store is open or while
  // counting fails.
  info.corpus_count = corpus_count().value_or(0);
  return info;
}

std::expected<storage::CorpusSlot::Guard, rpc::RpcError> AppState::corpus() const {
  // The guard keeps the slot locked through the open. A second caller waits for it, then finds the
  // slot already filled and does not open the file again.
  auto guard = corpus_storage_->lock();
  if (!guard) {
    auto opened = storage::CorpusStorage::open(corpus_path_);
    if (!opened)
      return std::unexpected(
          rpc::RpcError::operation_failed("Failed to open corpus storage: " + opened.error().message()));
    guard.fill(std::move(*opened));
  }
  return guard;
}

std::optional<std::uint64_t> AppState::corpus_count() const { return corpus_storage_->count(); }

CorpusFigures AppState::corpus_figures() const {
  auto guard = corpus_storage_->lock();
  // An empty slot gives {0, 0}. A failed count gives 0 together with the real file size.
  if (!guard) return {};
  return {guard->count().value_or(0), guard->file_size()};
}

boost::asio::awaitable<std::expected<Embeddings, rpc::RpcError>> AppState::embed_cached(std::vector<std::string> texts,
                                                                                        std::uint8_t quality) const {
  // An empty input returns at once, without touching the cache or the daemon.
  if (texts.empty()) co_return Embeddings{};

  // A read transaction: short, never waits for the writer, so it runs here.
  std::vector<std::optional<std::vector<float>>> cached = embedding_cache_->get_batch(texts, quality);
  // miss_positions[k] is where the k-th daemon vector goes in out. Example: for texts a, b, c with
  // only b cached, positions are {0, 2}, the daemon is sent {a, c}, and its two vectors land at 0
  // and 2.
  std::vector<std::size_t> miss_positions;
  std::vector<std::string> miss_texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (cached[i]) continue;
    miss_positions.push_back(i);
    miss_texts.push_back(texts[i]);
  }

  Embeddings out(texts.size());
  if (!miss_positions.empty()) {
    // When there is any miss and no client, the whole call fails, even if most vectors were
    // cached.
    if (!embedderd_client_) {
      co_return std::unexpected(
          rpc::RpcError{-32001, fmt::format("Embedder not available for {}", model_name(quality_model(quality)))});
    }
    auto embedded = co_await embedderd_client_->embed(miss_texts, quality);
    if (!embedded) {
      // The daemon's loading state is recognised only by its error text. It becomes the bare
      // kStillLoading message, so callers can match that message exactly.
      if (embedded.error().find("still loading models") != std::string::npos) {
        co_return std::unexpected(rpc::RpcError{-32000, std::string(embedderd_client::kStillLoading)});
      }
      co_return std::unexpected(rpc::RpcError{-32000, "embedderd embed failed: " + embedded.error()});
    }
    Embeddings& fresh = *embedded;
    // The write-back commits (a data sync): it runs on the blocking pool, never on this worker.
    auto write_back = [cache = embedding_cache_, &miss_texts, &fresh, quality] {
      cache->put_batch(miss_texts, fresh, quality);
    };
    co_await run_blocking(write_back);
    // The vectors are moved out of fresh only after put_batch has finished reading them. paired
    // keeps both indices in range, whatever count the daemon returned.
    const std::size_t paired = std::min(fresh.size(), miss_positions.size());
    for (std::size_t k = 0; k < paired; ++k) out[miss_positions[k]] = std::move(fresh[k]);
  }
  // Cached positions never overlap miss positions, so this loop fills only slots the daemon loop
  // left alone.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (cached[i]) out[i] = std::move(*cached[i]);
  }
  co_return out;
}

boost::asio::awaitable<std::expected<std::vector<Hit>, rpc::RpcError>> AppState::rerank_via(
    std::string query, std::vector<RerankDoc> docs, std::optional<std::uint32_t> top_k) const {
  if (!embedderd_client_) co_return std::unexpected(rpc::RpcError{-32001, "Reranker not available"});
  // This check comes after the client check, so a missing daemon still reports -32001 even for an
  // empty list.
  if (docs.empty()) co_return std::vector<Hit>{};
  auto hits = co_await embedderd_client_->rerank(std::move(query), std::move(docs), top_k);
  if (!hits) co_return std::unexpected(rpc::RpcError{-32000, "embedderd rerank failed: " + hits.error()});
  co_return std::move(*hits);
}

std::vector<std::pair<std::string, std::string>> AppState::get_doc_texts(std::string_view namespace_name,
                                                                         std::span<const std::string> ids) const {
  std::vector<std::pair<std::string, std::string>> out;
  (void)namespaces_->with_namespace(namespace_name, [&](NamespaceState& ns) {
    const storage::Storage* store = ns.storage();
    if (store == nullptr) return;
    for (const std::string& id : ids) {
      auto text = store->get_doc(id);
      // get_doc gives a result holding an optional text. A failed read and an absent document both
      // skip the id.
      if (text && *text) out.emplace_back(id, std::move(**text));
    }
  });
  return out;
}

}  // namespace kavo
