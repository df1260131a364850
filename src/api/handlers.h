#pragma once
// Every method's handler, declared once in the form that the method table (methods.cpp)
// gives it; each is defined in the module named in its group's comment. A handler that is
// declared here but not yet defined stays out of the table (its line there holds a null
// handler) until its module lands.
//
// Positional handlers get their params normalised onto the names listed in the table;
// raw handlers get the params value whole and ignore it when the method takes none.
#include <vector>

#include <nlohmann/json.hpp>

#include "api/handler.h"
#include "api/jobs.h"

namespace kavo::api {

// api/info.cpp
boost::asio::awaitable<Result> handle_info(const StateHandle& state, nlohmann::json params);

// api/stats.cpp
boost::asio::awaitable<Result> handle_health(const StateHandle& state, nlohmann::json params);
boost::asio::awaitable<Result> handle_stats(const StateHandle& state, std::vector<nlohmann::json> params);

// api/embed.cpp: raw, since it opens its log entry before it normalises its params.
boost::asio::awaitable<Result> handle_embed(const StateHandle& state, nlohmann::json params);

// api/rerank.cpp
boost::asio::awaitable<Result> handle_rerank(const StateHandle& state, std::vector<nlohmann::json> params);

// api/search.cpp
boost::asio::awaitable<Result> handle_search(const StateHandle& state, std::vector<nlohmann::json> params);

// api/index.cpp
boost::asio::awaitable<Result> handle_index_add(const StateHandle& state, std::vector<nlohmann::json> params);
boost::asio::awaitable<Result> handle_index_get(const StateHandle& state, std::vector<nlohmann::json> params);
boost::asio::awaitable<Result> handle_index_delete(const StateHandle& state, std::vector<nlohmann::json> params);
boost::asio::awaitable<Result> handle_index_clear(const StateHandle& state, std::vector<nlohmann::json> params);
boost::asio::awaitable<Result> handle_index_count(const StateHandle& state, std::vector<nlohmann::json> params);
boost::asio::awaitable<Result> handle_index_delete_db(const StateHandle& state, std::vector<nlohmann::json> params);

// api/vectors.cpp
boost::asio::awaitable<Result> handle_vectors_add(const StateHandle& state, std::vector<nlohmann::json> params);
boost::asio::awaitable<Result> handle_vectors_get(const StateHandle& state, std::vector<nlohmann::json> params);
boost::asio::awaitable<Result> handle_vectors_delete(const StateHandle& state, std::vector<nlohmann::json> params);
boost::asio::awaitable<Result> handle_vectors_search(const StateHandle& state, std::vector<nlohmann::json> params);

// api/namespace.cpp
boost::asio::awaitable<Result> handle_namespace_list(const StateHandle& state, nlohmann::json params);
boost::asio::awaitable<Result> handle_namespace_stats(const StateHandle& state, std::vector<nlohmann::json> params);
boost::asio::awaitable<Result> handle_namespace_create(const StateHandle& state, std::vector<nlohmann::json> params);
boost::asio::awaitable<Result> handle_namespace_delete(const StateHandle& state, std::vector<nlohmann::json> params);

// api/kvs.cpp: the params object itself.
boost::asio::awaitable<Result> handle_kvs_get(const StateHandle& state, nlohmann::json params);
boost::asio::awaitable<Result> handle_kvs_set(const StateHandle& state, nlohmann::json params);
boost::asio::awaitable<Result> handle_kvs_list(const StateHandle& state, nlohmann::json params);
boost::asio::awaitable<Result> handle_kvs_clear(const StateHandle& state, nlohmann::json params);
boost::asio::awaitable<Result> handle_kvs_delete(const StateHandle& state, nlohmann::json params);

// api/logs.cpp: logs.get and logs.stream read their members with
// params::read_logs_get_request and params::read_since_id.
boost::asio::awaitable<Result> handle_logs_get(const StateHandle& state, nlohmann::json params);
boost::asio::awaitable<Result> handle_logs_clear(const StateHandle& state, nlohmann::json params);
boost::asio::awaitable<Result> handle_logs_stream_get(const StateHandle& state, nlohmann::json params);

// api/corpus.cpp
boost::asio::awaitable<Result> handle_corpus_stats(const StateHandle& state, nlohmann::json params);
boost::asio::awaitable<Result> handle_corpus_download(const StateHandle& state, nlohmann::json params);
boost::asio::awaitable<Result> handle_corpus_load(const StateHandle& state, std::vector<nlohmann::json> params);
boost::asio::awaitable<Result> handle_corpus_load_batch(const StateHandle& state, std::vector<nlohmann::json> params);
boost::asio::awaitable<Result> handle_corpus_benchmark(const StateHandle& state, std::vector<nlohmann::json> params);

// api/cache.cpp: the cache and corpus-status methods.
boost::asio::awaitable<Result> handle_corpus_job_status(const StateHandle& state, std::vector<nlohmann::json> params);
boost::asio::awaitable<Result> handle_corpus_download_status(const StateHandle& state, nlohmann::json params);
boost::asio::awaitable<Result> handle_cache_stats(const StateHandle& state, nlohmann::json params);
boost::asio::awaitable<Result> handle_cache_clear(const StateHandle& state, nlohmann::json params);

// api/jobs.cpp: handle_jobs_list, handle_jobs_status and handle_jobs_cancel, in api/jobs.h.

}  // namespace kavo::api
