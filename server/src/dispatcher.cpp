#include "server/dispatcher.h"

#include "api/jobs.h"
#include "state.h"

namespace kavo::server {

namespace {

using Names = std::span<const std::string_view>;

constexpr std::string_view kNamespace[] = {"namespace"};
constexpr std::string_view kTextsQuality[] = {"texts", "quality"};
constexpr std::string_view kRerank[] = {"query", "docs", "top_k"};
constexpr std::string_view kSearch[] = {"query", "top_k", "namespace", "rerank", "filters"};
constexpr std::string_view kDocsNamespace[] = {"docs", "namespace"};
constexpr std::string_view kIdNamespace[] = {"id", "namespace"};
constexpr std::string_view kEntriesNamespace[] = {"entries", "namespace"};
constexpr std::string_view kVectorsSearch[] = {"vector", "top_k", "namespace"};
constexpr std::string_view kName[] = {"name"};
constexpr std::string_view kNameQuality[] = {"name", "quality"};
constexpr std::string_view kCorpusLoad[] = {"count", "namespace"};
constexpr std::string_view kCorpusLoadBatch[] = {"start_idx", "batch_size", "corpus_limit", "namespace"};
constexpr std::string_view kCorpusBenchmark[] = {"queries", "top_k", "namespace"};
constexpr std::string_view kJobKey[] = {"job_key"};
constexpr std::string_view kKey[] = {"key"};

constexpr StateOnlyHandler kStateOnly = nullptr;
constexpr PositionalHandler kPositional = nullptr;
constexpr RawHandler kRaw = nullptr;
constexpr LogsGetHandler kLogsGet = nullptr;
constexpr LogsStreamHandler kLogsStream = nullptr;

// A handler that is not built yet still fixes the method's form; replace the null
// pointer with the operation (e.g. `&api::handle_search`) when it lands.
std::vector<Method> builtin_methods() {
  return {
      {"info", {}, kStateOnly},                             // handle_info
      {"health", {}, kStateOnly},                           // handle_health
      {"stats", kNamespace, kPositional},                   // handle_stats
      {"embed", kTextsQuality, kPositional},                // handle_embed
      {"rerank", kRerank, kPositional},                     // handle_rerank
      {"search", kSearch, kPositional},                     // handle_search
      {"index.add", kDocsNamespace, kPositional},           // handle_index_add
      {"index.get", kIdNamespace, kPositional},             // handle_index_get
      {"index.delete", kIdNamespace, kPositional},          // handle_index_delete
      {"index.clear", kNamespace, kPositional},             // handle_index_clear
      {"index.count", kNamespace, kPositional},             // handle_index_count
      {"index.delete_db", kNamespace, kPositional},         // handle_index_delete_db
      {"vectors.add", kEntriesNamespace, kPositional},      // handle_vectors_add
      {"vectors.get", kIdNamespace, kPositional},           // handle_vectors_get
      {"vectors.delete", kIdNamespace, kPositional},        // handle_vectors_delete
      {"vectors.search", kVectorsSearch, kPositional},      // handle_vectors_search
      {"namespace.list", {}, kStateOnly},                   // handle_namespace_list
      {"namespace.stats", kName, kPositional},              // handle_namespace_stats
      {"namespace.create", kNameQuality, kPositional},      // handle_namespace_create
      {"namespace.delete", kName, kPositional},             // handle_namespace_delete
      {"kvs.get", {}, kRaw},                                // handle_kvs_get
      {"kvs.set", {}, kRaw},                                // handle_kvs_set
      {"kvs.list", {}, kRaw},                               // handle_kvs_list
      {"kvs.clear", {}, kRaw},                              // handle_kvs_clear
      {"kvs.delete", {}, kRaw},                             // handle_kvs_delete
      {"logs.get", {}, kLogsGet},                           // handle_logs_get
      {"logs.clear", {}, kStateOnly},                       // handle_logs_clear
      {"logs.stream", {}, kLogsStream},                     // handle_logs_stream_get
      {"corpus.stats", {}, kRaw},                           // handle_corpus_stats
      {"corpus.download", {}, kRaw},                        // handle_corpus_download
      {"corpus.load", kCorpusLoad, kPositional},            // handle_corpus_load
      {"corpus.load_batch", kCorpusLoadBatch, kPositional}, // handle_corpus_load_batch
      {"corpus.benchmark", kCorpusBenchmark, kPositional},  // handle_corpus_benchmark
      {"corpus.job_status", kJobKey, kPositional},          // handle_corpus_job_status
      {"corpus.download_status", {}, kStateOnly},           // handle_corpus_download_status
      {"jobs.list", {}, &api::handle_jobs_list},
      {"jobs.status", kKey, &api::handle_jobs_status},
      {"jobs.cancel", kKey, &api::handle_jobs_cancel},
      {"cache.stats", {}, kStateOnly},                      // handle_cache_stats
      {"cache.clear", {}, kStateOnly},                      // handle_cache_clear
  };
}

bool is_built(const Handler& handler) {
  return std::visit([](auto fn) { return fn != nullptr; }, handler);
}

boost::asio::awaitable<HandlerResult> run(const Method& method, const StateHandle& state, nlohmann::json params) {
  if (auto fn = std::get_if<StateOnlyHandler>(&method.handler)) co_return co_await (*fn)(state);
  if (auto fn = std::get_if<RawHandler>(&method.handler)) co_return co_await (*fn)(state, std::move(params));
  if (auto fn = std::get_if<LogsGetHandler>(&method.handler)) {
    co_return co_await (*fn)(state, params::read_logs_get_request(params));
  }
  if (auto fn = std::get_if<LogsStreamHandler>(&method.handler)) co_return co_await (*fn)(state, params::read_since_id(params));
  auto positional = params::normalize_params(std::move(params), method.param_names);
  if (!positional) co_return std::unexpected(std::move(positional.error()));
  co_return co_await std::get<PositionalHandler>(method.handler)(state, std::move(*positional));
}

}  // namespace

const MethodTable& MethodTable::builtin() {
  static const MethodTable table(builtin_methods());
  return table;
}

const Method* MethodTable::find(std::string_view name) const {
  for (const auto& method : methods_) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

boost::asio::awaitable<rpc::JsonRpcResponse> dispatch(const MethodTable& table, StateHandle state,
                                                      const boost::beast::http::fields& /*headers*/,
                                                      rpc::JsonRpcRequest request) {
  const Method* method = table.find(request.method);
  if (method == nullptr || !is_built(method->handler)) {
    co_return rpc::JsonRpcResponse::failure(std::move(request.id), rpc::RpcError::method_not_found(request.method));
  }
  HandlerResult outcome = co_await run(*method, state, std::move(request.params));
  if (outcome) co_return rpc::JsonRpcResponse::success(std::move(request.id), std::move(*outcome));
  co_return rpc::JsonRpcResponse::failure(std::move(request.id), std::move(outcome.error()));
}

}  // namespace kavo::server
