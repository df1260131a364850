/*
 * Answers the embed method: turns a list of texts into embeddings at a quality level and stores
 * nothing. handle_embed opens an operation log entry first. It then reads the texts and quality
 * using the parameter names of the method table's embed entry, and embeds through the shared
 * state's cache. It closes the entry as failed or complete. embed_result then shapes the vectors
 * by the level: finite floats at fp16, otherwise int8 codes with their scale.
 */
#include "api/embed.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/params.h"
#include "config.h"
#include "logging/operation_log.h"
#include "retrieval/quantized_vector.h"
#include "state.h"

namespace kavo::api {

namespace {

using nlohmann::json;

// JSON numbers cannot hold NaN or infinity, so such values become null.
json finite_or_null(float value) { return std::isfinite(value) ? json(static_cast<double>(value)) : json(); }

// embed belongs to no namespace; its log entries go under this one.
constexpr std::string_view kLogNamespace = "default";

}  // namespace

json embed_result(std::uint8_t quality, Embeddings vectors) {
  const QualityLevel& level = quality_level(quality);
  json::array_t embeddings;
  embeddings.reserve(vectors.size());
  // One code buffer serves every vector; it is resized to each vector's length before quantizing
  // into it.
  std::vector<std::int8_t> codes;
  for (auto& vector : vectors) {
    json::array_t values;
    values.reserve(vector.size());
    json element = json::object();
    element["precision"] = level.precision;
    if (level.use_f16) {
      for (float component : vector) values.push_back(finite_or_null(component));
    } else {
      codes.resize(vector.size());
      // quantize_int8 writes one code per component into codes and returns the scale that goes
      // with them.
      const float scale = retrieval::quantize_int8(vector, codes.data());
      for (std::int8_t code : codes) values.emplace_back(static_cast<std::int64_t>(code));
      element["scale"] = finite_or_null(scale);
    }
    element["values"] = std::move(values);
    embeddings.push_back(std::move(element));
    // Swapping with an empty vector frees the floats' capacity now, which clear() would not.
    std::vector<float>().swap(vector);
  }
  json result = json::object();
  result["dimensions"] = level.dimension;
  result["embeddings"] = std::move(embeddings);
  result["mode"] = level.display_name;
  result["precision"] = level.precision;
  result["quality"] = quality;
  return result;
}

boost::asio::awaitable<Result> handle_embed(const StateHandle& state, json params) {
  // The entry opens before the params are read, so even params of the wrong shape leave it.
  logging::OperationLogger& log = *state->logger();
  const std::uint64_t entry = log.log_operation_start(logging::OperationType::Embed, kLogNamespace, "Embedding texts");

  auto positional = params::normalize_params(std::move(params), MethodTable::builtin().find("embed")->param_names);
  if (!positional) co_return std::unexpected(std::move(positional.error()));
  auto texts = params::read_strings(params::param_at(*positional, 0), "texts");
  if (!texts) co_return std::unexpected(std::move(texts.error()));
  const std::uint8_t quality = params::read_quality(params::param_at(*positional, 1));
  // The count is taken here because the texts are moved into the embedding call on the next line.
  const std::size_t count = texts->size();

  auto vectors = co_await state->embed_cached(std::move(*texts), quality);
  if (!vectors) {
    log.log_operation_error(entry, kLogNamespace, "Embedding failed: " + vectors.error().message, 0);
    co_return std::unexpected(std::move(vectors.error()));
  }
  log.log_operation_complete(entry, kLogNamespace, fmt::format("Embedded {} texts with Q{}", count, quality), 0,
                             json{{"quality", quality}, {"text_count", count}});
  co_return embed_result(quality, std::move(*vectors));
}

}  // namespace kavo::api
