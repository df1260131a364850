#pragma once
// Raw vectors: vectors.add, vectors.get, vectors.delete and vectors.search (declared in
// api/handlers.h). Clients store vectors they computed themselves; they live in the same
// index and store as documents added with index.add.
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kjson/codec.h"
#include "kjson/error.h"

namespace kavo::api {

// One entry of vectors.add: an object {"id", "vector", "text"?} or an array
// [id, vector] / [id, vector, text]; a null text is absent.
struct VectorEntry {
  std::string id;
  std::vector<float> vector;
  std::optional<std::string> text;
};

const kjson::Record<VectorEntry>& kjson_record(std::type_identity<VectorEntry>);

// The "entries" parameter: an array of entries.
std::expected<std::vector<VectorEntry>, kjson::Error> read_vector_entries(const nlohmann::json& value);

}  // namespace kavo::api
