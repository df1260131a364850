#pragma once
// Records that cross module boundaries: a document handed in for indexing or reranking, and one
// scored search or rerank result.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kjson/codec.h"
#include "kjson/error.h"

namespace kavo {

struct Doc {
  std::string id;
  std::string text;
  std::optional<nlohmann::json> metadata;  // absent or null: no metadata
};

struct Hit {
  std::string id;
  float score = 0;
  std::optional<nlohmann::json> metadata;  // absent or null: no metadata
};

// Field declarations for the typed readers (object form, or [id, text|score, metadata]).
const kjson::Record<Doc>& kjson_record(std::type_identity<Doc>);
const kjson::Record<Hit>& kjson_record(std::type_identity<Hit>);

// The "docs" parameter: an array of documents, each an object or a positional array. A fault is
// a shape error without position, e.g. "invalid type: map, expected a sequence".
std::expected<std::vector<Doc>, kjson::Error> read_docs(const nlohmann::json& value);

// A list of hits from JSON text (the daemon's rerank result); faults end with
// " at line L column C". Only white space may follow the list.
std::expected<std::vector<Hit>, kjson::Error> read_hits(std::string_view text);

}  // namespace kavo
