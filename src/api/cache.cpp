// cache.stats and cache.clear: the on-disk embedding cache as the service front end shows it.
#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "runtime.h"
#include "state.h"

namespace kavo::api {

using nlohmann::json;

// {"count", "size_bytes", "size_mb"}: the table's own entry count and the file's length
// (0 for whatever cannot be read). Never fails; reads only, so it runs here.
boost::asio::awaitable<Result> handle_cache_stats(const StateHandle& state, json /*params*/) {
  const auto& cache = *state->embedding_cache();
  const std::uint64_t size = cache.size_bytes();
  co_return json{{"count", cache.count()}, {"size_bytes", size}, {"size_mb", static_cast<double>(size) / 1048576.0}};
}

// {"cleared": true, "entries_removed": n}, n the count taken before the clear (entries
// written meanwhile survive it). The clear commits, so it runs on the blocking pool.
// Error: -32000 "Failed to clear cache: {e}".
boost::asio::awaitable<Result> handle_cache_clear(const StateHandle& state, json /*params*/) {
  auto cache = state->embedding_cache();
  const std::uint64_t before = cache->count();
  auto clear = [cache] { return cache->clear(); };
  auto cleared = co_await run_blocking(clear);
  if (!cleared)
    co_return std::unexpected(rpc::RpcError::operation_failed("Failed to clear cache: " + cleared.error().message()));
  co_return json{{"cleared", true}, {"entries_removed", before}};
}

}  // namespace kavo::api
