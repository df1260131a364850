#pragma once
// search and rerank: a text query against a namespace's index, with optional metadata filters
// and cross-encoder reranking of the best candidates; and the rerank of a client's own
// documents. The handlers are declared with the others in api/handlers.h.
#include <vector>

#include <nlohmann/json.hpp>

#include "types.h"

namespace kavo::api {

// The daemon's reranked list applied to the candidates it was given: the daemon's order and
// scores, each hit's metadata from its candidate; an id that was no candidate is dropped, and
// so is every repeat of an id after its first place.
std::vector<Hit> apply_rerank(std::vector<Hit> candidates, std::vector<Hit> reranked);

// A hit as a reply shows it: {"id", "metadata" (only when present), "score"}; a non-finite
// score is null.
nlohmann::json hit_object(Hit hit);

}  // namespace kavo::api
