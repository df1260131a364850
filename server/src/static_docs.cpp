/*
 * Serializes a fixed three-key health object (service, status, version) to compact JSON.
 */
#include "server/static_docs.h"

#include <nlohmann/json.hpp>

namespace kavo::server {

std::string health_json() {
  nlohmann::json health = {{"service", "kavo_embedder"}, {"status", "ok"}, {"version", "0.5.0"}};
  return health.dump();
}

}  // namespace kavo::server
