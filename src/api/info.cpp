// info: a quick summary of the server: where embeddings come from, how many namespaces
// and documents it holds, and how many question-answer pairs the corpus store has.
// Only reads, never fails, writes no operation-log entry; any params are accepted.
#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "state.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kavo::api {

boost::asio::awaitable<Result> handle_info(const StateHandle& state, nlohmann::json) {
  // The figures take short read locks only (the namespace map, each index's ids), so this
  // runs on the I/O worker.
  const StateInfo info = state->info();
  nlohmann::json out(nlohmann::json::value_t::object);
  out["corpus_count"] = info.corpus_count;
  out["models_loaded"] = info.models_loaded;
  out["namespace_count"] = info.namespace_count;
  out["reranker_available"] = info.reranker_available;
  out["total_doc_count"] = info.total_doc_count;
  co_return out;
}

}  // namespace kavo::api
