#pragma once
// embed: the embeddings of a list of texts at a quality level, in that level's stored
// precision, without storing anything. handle_embed is declared with the other handlers in
// api/handlers.h.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "embedderd_client.h"

namespace kavo::api {

// The result of embed for `vectors` at quality `quality`:
// {"dimensions", "embeddings", "mode", "precision", "quality"}, where "dimensions", "mode" and
// "precision" come from the level, not from the vectors. At int8 each element is
// {"precision": "int8", "scale", "values"} with the values and scale of the index's own int8
// rule; at fp16 it is {"precision": "fp16", "values"} with the components as given. A
// non-finite scale or component is null. The arrays are reserved up front and every float is
// widened once; the reply writer turns the numbers into text. Each vector is released as soon
// as it is in the result, so the two forms are never both whole in memory.
nlohmann::json embed_result(std::uint8_t quality, Embeddings vectors);

}  // namespace kavo::api
