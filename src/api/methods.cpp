// The method table: the one list of the methods this service serves, with what each reads
// from its params and the handler that answers it.
//
// Adding a method is one line here plus the handler's own files:
//  1. define the handler declared in api/handlers.h in its module (api/<module>.cpp, with
//     api/<module>.h for anything else the module offers), in the form its line below fixes;
//  2. on the method's line, replace the null handler (kUnbuiltPositional or kUnbuiltRaw)
//     with the handler's address, e.g. &handle_search.
// A positional method lists its parameter names in order: a positional array is taken as
// given, an object is read by those names. A raw method lists none (embed excepted, which
// normalises onto its names itself). A method with a null handler is answered -32601
// "Method not found: {name}", like a name that is not here. Each module's lines stand apart
// so that modules landing side by side touch lines of their own.
#include "api/handler.h"
#include "api/handlers.h"
#include "api/params.h"

namespace kavo::api {

namespace {

std::vector<Method> builtin_methods() {
  return {
      {"info", {}, &handle_info},
      {"health", {}, &handle_health},

      {"stats", {"namespace"}, &handle_stats},

      {"embed", {"texts", "quality"}, &handle_embed},

      {"rerank", {"query", "docs", "top_k"}, &handle_rerank},

      {"search", {"query", "top_k", "namespace", "rerank", "filters"}, &handle_search},

      {"index.add", {"docs", "namespace"}, &handle_index_add},
      {"index.get", {"id", "namespace"}, &handle_index_get},
      {"index.delete", {"id", "namespace"}, &handle_index_delete},
      {"index.clear", {"namespace"}, &handle_index_clear},
      {"index.count", {"namespace"}, &handle_index_count},
      {"index.delete_db", {"namespace"}, &handle_index_delete_db},

      {"vectors.add", {"entries", "namespace"}, &handle_vectors_add},
      {"vectors.get", {"id", "namespace"}, &handle_vectors_get},
      {"vectors.delete", {"id", "namespace"}, &handle_vectors_delete},
      {"vectors.search", {"vector", "top_k", "namespace"}, &handle_vectors_search},

      {"namespace.list", {}, &handle_namespace_list},
      {"namespace.stats", {"name"}, &handle_namespace_stats},
      {"namespace.create", {"name", "quality"}, &handle_namespace_create},
      {"namespace.delete", {"name"}, &handle_namespace_delete},

      {"kvs.get", {}, &handle_kvs_get},
      {"kvs.set", {}, &handle_kvs_set},
      {"kvs.list", {}, &handle_kvs_list},
      {"kvs.clear", {}, &handle_kvs_clear},
      {"kvs.delete", {}, &handle_kvs_delete},

      {"logs.get", {}, &handle_logs_get},
      {"logs.clear", {}, &handle_logs_clear},
      {"logs.stream", {}, &handle_logs_stream_get},

      {"corpus.stats", {}, &handle_corpus_stats},
      {"corpus.download", {}, &handle_corpus_download},
      {"corpus.load", {"count", "namespace"}, &handle_corpus_load},
      {"corpus.load_batch", {"start_idx", "batch_size", "corpus_limit", "namespace"}, &handle_corpus_load_batch},
      {"corpus.benchmark", {"queries", "top_k", "namespace"}, &handle_corpus_benchmark},

      {"corpus.job_status", {"job_key"}, &handle_corpus_job_status},
      {"corpus.download_status", {}, &handle_corpus_download_status},

      {"jobs.list", {}, &handle_jobs_list},
      {"jobs.status", {"key"}, &handle_jobs_status},
      {"jobs.cancel", {"key"}, &handle_jobs_cancel},

      {"cache.stats", {}, &handle_cache_stats},
      {"cache.clear", {}, &handle_cache_clear},
  };
}

}  // namespace

bool Method::is_built() const {
  return std::visit([](auto fn) { return fn != nullptr; }, handler);
}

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

boost::asio::awaitable<Result> call(const Method& method, const StateHandle& state, nlohmann::json params) {
  if (auto raw = std::get_if<RawHandler>(&method.handler)) co_return co_await (*raw)(state, std::move(params));
  auto positional = params::normalize_params(std::move(params), method.param_names);
  if (!positional) co_return std::unexpected(std::move(positional.error()));
  co_return co_await std::get<PositionalHandler>(method.handler)(state, std::move(*positional));
}

}  // namespace kavo::api
