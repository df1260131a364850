#pragma once
// Records that cross module boundaries.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavo {

// One scored search or rerank result.
struct Hit {
  std::string id;
  float score = 0.0f;
  std::optional<nlohmann::json> metadata;  // none when the document has none
};

}  // namespace kavo
