#pragma once
// Namespace administration: namespace.list, namespace.stats, namespace.create and
// namespace.delete (declared in api/handlers.h).
#include <cstdint>

#include <nlohmann/json.hpp>

namespace kavo {
struct NamespaceInfo;
}

namespace kavo::api {

// A quality level as namespace.create takes it: the low 8 bits of a plain non-negative
// integer, else 1; then 0 gives 1 and anything above 4 gives 4.
std::uint8_t read_create_quality(const nlohmann::json& value);

// {"doc_count", "embed_dim", "name", "quality", "quality_name", "storage_mb"}: one item of
// namespace.list.
nlohmann::json namespace_summary(const NamespaceInfo& info);

}  // namespace kavo::api
