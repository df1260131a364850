#pragma once
// index.add, index.get and index.count: documents into a namespace's store and index, and what
// is there. The handlers are declared with the others in api/handlers.h.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "namespace.h"
#include "retrieval/quantized.h"
#include "storage/db.h"

namespace kavo::api {

// Documents ready to be written: entry i of each list belongs to document i.
struct DocumentBatch {
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  std::vector<std::optional<nlohmann::json>> metadata;
  std::vector<std::vector<float>> vectors;
};

// Writes a batch to namespace `name`, all or nothing: under the map's read lock and the
// namespace's writer lock it checks every vector's length, commits the store transaction, then
// updates the index, so a failed call changes neither and two writers of one id leave the
// store and the index in the same order. A memory-only namespace updates its index only.
// Errors: NamespaceManager::not_found_message; "Vector dimension mismatch: expected {d}, got
// {m}" for the first vector of another length; the store's error text. Blocks on the commit:
// call it through run_blocking.
std::expected<void, std::string> write_documents(const NamespaceManager& namespaces, std::string_view name,
                                                 const DocumentBatch& batch);

// The body of write_documents for one namespace's index and store (null: memory-only); the
// caller holds the namespace's writer lock.
std::expected<void, std::string> write_documents_locked(retrieval::QuantizedIndex& index, const storage::Storage* store,
                                                        const DocumentBatch& batch);

}  // namespace kavo::api
