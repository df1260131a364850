#include "api/embed.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "retrieval/quantized_vector.h"

namespace kavo::api {

namespace {

using nlohmann::json;

json finite_or_null(float value) { return std::isfinite(value) ? json(static_cast<double>(value)) : json(); }

}  // namespace

json embed_result(std::uint8_t quality, const Embeddings& vectors) {
  const QualityLevel& level = quality_level(quality);
  json::array_t embeddings;
  embeddings.reserve(vectors.size());
  std::vector<std::int8_t> codes;
  for (const auto& vector : vectors) {
    json::array_t values;
    values.reserve(vector.size());
    json element = json::object();
    element["precision"] = level.precision;
    if (level.use_f16) {
      for (float component : vector) values.push_back(finite_or_null(component));
    } else {
      codes.resize(vector.size());
      const float scale = retrieval::quantize_int8(vector, codes.data());
      for (std::int8_t code : codes) values.emplace_back(static_cast<std::int64_t>(code));
      element["scale"] = finite_or_null(scale);
    }
    element["values"] = std::move(values);
    embeddings.push_back(std::move(element));
  }
  json result = json::object();
  result["dimensions"] = level.dimension;
  result["embeddings"] = std::move(embeddings);
  result["mode"] = level.display_name;
  result["precision"] = level.precision;
  result["quality"] = quality;
  return result;
}

}  // namespace kavo::api
