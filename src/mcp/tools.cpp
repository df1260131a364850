/*
 * Builds the tool catalogue from two constant tables. kTools gives each tool's name, description
 * and up to three required argument names, in the order "tools/list" reports them. kArgs holds one
 * row per argument, tagged with the name of its tool. build_tool_list walks kTools, and for each
 * tool input_schema scans every row of kArgs, keeping the rows whose tool matches byte for byte. A
 * row whose tool matches no kTools entry is therefore never used. Every schema is an object that
 * declares extra members not allowed, and it has "required" only when the tool names some.
 */
#include "mcp/tools.h"

#include <array>
#include <string_view>

namespace kavo::mcp {

namespace {

using nlohmann::json;

// What an array argument holds.
enum class Items { none, strings, numbers, documents, vector_entries };

// One catalogue entry; its name is also the key that ties it to its kArgs rows.
struct ToolRow {
  std::string_view name;
  std::string_view description;
  std::array<std::string_view, 3> required;  // in this order, unused places empty; none: no "required"
};

// One property of one tool's arguments schema; several rows usually share a tool.
struct ArgRow {
  std::string_view tool;
  std::string_view name;
  // Written unchanged as the property's JSON Schema "type".
  std::string_view type;
  std::string_view description;
  // Set here only on rows whose type is "array"; it adds an "items" schema for the elements.
  Items items = Items::none;
  bool quality_bounds = false;  // "minimum" 1, "maximum" 4
};

const std::array<ToolRow, 33> kTools{{
    {"info", "Get server configuration and loaded models info", {}},
    {"health", "Check server health status", {}},
    {"embed", "Generate embeddings for texts. Returns vectors with precision info.", {"texts"}},
    {"rerank", "Rerank documents by query relevance using cross-encoder model", {"query", "docs"}},
    {"namespace_list", "List all namespaces with their stats", {}},
    {"namespace_create", "Create a new namespace with a quality level", {"name"}},
    {"namespace_delete", "Delete a namespace and all its data. Cannot delete 'default'.", {"name"}},
    {"namespace_stats", "Get statistics for a specific namespace", {}},
    {"index_add", "Add documents to a namespace's index. Embeds text and stores vectors.", {"docs"}},
    {"index_get", "Get a document text by ID from a namespace", {"id"}},
    {"index_delete", "Delete a document by ID from a namespace", {"id"}},
    {"index_count", "Get document count in a namespace", {}},
    {"index_clear", "Clear all documents from a namespace", {}},
    {"index_delete_db", "Delete the database file and clear all in-memory data for a namespace. Cannot be undone.", {}},
    {"search",
     "Semantic search for similar documents in a namespace. Optionally reranks with cross-encoder.",
     {"query"}},
    {"stats", "Get detailed statistics for a namespace", {}},
    {"corpus_download", "Download TriviaQA dataset and store Q&A pairs in corpus database", {}},
    {"corpus_stats", "Get corpus database statistics", {}},
    {"corpus_load", "Load Q&A pairs from corpus into a namespace, embedding them", {}},
    {"corpus_load_batch", "Load a batch of documents from corpus into a namespace", {}},
    {"corpus_benchmark", "Run search benchmark on a namespace with sample queries", {}},
    {"vectors_add", "Store pre-computed f32 vectors with IDs and optional text", {"entries"}},
    {"vectors_get", "Get a vector and optional text by ID", {"id"}},
    {"vectors_search", "Search using a raw f32 vector (no embedding step)", {"vector"}},
    {"vectors_delete", "Delete a vector by ID", {"id"}},
    {"kvs_set", "Set a key-value pair in namespace KVS", {"namespace", "key", "value"}},
    {"kvs_get", "Get a value from namespace KVS", {"namespace", "key"}},
    {"kvs_delete", "Delete a key from namespace KVS", {"namespace", "key"}},
    {"kvs_list", "List all keys in namespace KVS, optionally filtered by prefix", {"namespace"}},
    {"kvs_clear", "Clear all keys from namespace KVS", {"namespace"}},
    {"logs_get", "Retrieve operation logs with optional filters", {}},
    {"logs_clear", "Clear all operation logs", {}},
    {"logs_stream", "Get logs since a specific log ID (for polling/streaming)", {}},
}};

// Descriptions shared by many rows.
constexpr std::string_view kNs = "Namespace (default: 'default')";
constexpr std::string_view kQuality = "Quality level 1-4 (default: 1)";

// Rows are grouped by tool. Their order within a group never reaches the output, since a JSON
// object sorts its keys. A second row with the same tool and name would replace the first.
const ArgRow kArgs[] = {
    {"embed", "quality", "integer", kQuality, Items::none, true},
    {"embed", "texts", "array", "List of texts to embed", Items::strings},
    {"rerank", "docs", "array", "Documents to rerank", Items::documents},
    {"rerank", "query", "string", "Query to rank documents against"},
    {"rerank", "top_k", "integer", "Maximum results to return (default: 10)"},
    {"namespace_create", "name", "string", "Namespace name (alphanumeric with _ or -, max 64 chars)"},
    {"namespace_create", "quality", "integer", kQuality, Items::none, true},
    {"namespace_delete", "name", "string", "Namespace name to delete"},
    {"namespace_stats", "name", "string", "Namespace name (default: 'default')"},
    {"index_add", "docs", "array", "Documents to add", Items::documents},
    {"index_add", "namespace", "string", "Target namespace (default: 'default')"},
    {"index_get", "id", "string", "Document ID"},
    {"index_get", "namespace", "string", kNs},
    {"index_delete", "id", "string", "Document ID"},
    {"index_delete", "namespace", "string", kNs},
    {"index_count", "namespace", "string", kNs},
    {"index_clear", "namespace", "string", kNs},
    {"index_delete_db", "namespace", "string", kNs},
    {"search", "namespace", "string", kNs},
    {"search", "query", "string", "Search query text"},
    {"search", "top_k", "integer", "Number of results (default: 10)"},
    {"search", "use_reranker", "boolean", "Rerank results (default: true)"},
    {"stats", "namespace", "string", kNs},
    {"corpus_load", "count", "integer", "Number of Q&A pairs (default: 1000)"},
    {"corpus_load", "namespace", "string", kNs},
    {"corpus_load_batch", "batch_size", "integer", "Batch size (default: 100)"},
    {"corpus_load_batch", "corpus_limit", "integer", "Total corpus limit (default: 10000)"},
    {"corpus_load_batch", "namespace", "string", kNs},
    {"corpus_load_batch", "start_idx", "integer", "Starting index in corpus (default: 0)"},
    {"corpus_benchmark", "namespace", "string", kNs},
    {"corpus_benchmark", "queries", "array", "Custom queries (uses defaults if omitted)", Items::strings},
    {"corpus_benchmark", "top_k", "integer", "Results per query (default: 10)"},
    {"vectors_add", "entries", "array", "Vector entries to store", Items::vector_entries},
    {"vectors_add", "namespace", "string", kNs},
    {"vectors_get", "id", "string", "Vector ID"},
    {"vectors_get", "namespace", "string", kNs},
    {"vectors_search", "namespace", "string", kNs},
    {"vectors_search", "top_k", "integer", "Number of results (default: 10)"},
    {"vectors_search", "vector", "array", "Query vector (f32 values)", Items::numbers},
    {"vectors_delete", "id", "string", "Vector ID"},
    {"vectors_delete", "namespace", "string", kNs},
    {"kvs_set", "key", "string", "Key to set"},
    {"kvs_set", "namespace", "string", "Namespace name"},
    {"kvs_set", "value", "string", "Value to store"},
    {"kvs_get", "key", "string", "Key to retrieve"},
    {"kvs_get", "namespace", "string", "Namespace name"},
    {"kvs_delete", "key", "string", "Key to delete"},
    {"kvs_delete", "namespace", "string", "Namespace name"},
    {"kvs_list", "namespace", "string", "Namespace name"},
    {"kvs_list", "prefix", "string", "Optional prefix filter"},
    {"kvs_clear", "namespace", "string", "Namespace name"},
    {"logs_get", "limit", "integer", "Max logs to retrieve (default: 100)"},
    {"logs_get", "namespace", "string", "Filter by namespace"},
    {"logs_get", "operation", "string", "Filter by operation type"},
    {"logs_get", "status", "string", "Filter by status ('start', 'complete')"},
    {"logs_stream", "since_id", "integer", "Log ID to stream from (default: 0)"},
};

json of_type(std::string_view type) { return json{{"type", type}}; }

// Element schemas carry neither a description nor "additionalProperties".
json items_schema(Items items) {
  switch (items) {
    case Items::strings: return of_type("string");
    case Items::numbers: return of_type("number");
    // A document needs both "id" and "text".
    case Items::documents:
      return json{{"type", "object"},
                  {"properties", {{"id", of_type("string")}, {"text", of_type("string")}}},
                  {"required", {"id", "text"}}};
    // An entry needs "id" and "vector"; "text" may be left out.
    case Items::vector_entries:
      return json{{"type", "object"},
                  {"properties",
                   {{"id", of_type("string")},
                    {"text", of_type("string")},
                    {"vector", json{{"type", "array"}, {"items", of_type("number")}}}}},
                  {"required", {"id", "vector"}}};
    case Items::none: break;
  }
  // Reached only for Items::none, which property_schema never passes in.
  return nullptr;
}

json property_schema(const ArgRow& arg) {
  json p = {{"type", arg.type}, {"description", arg.description}};
  if (arg.items != Items::none) p["items"] = items_schema(arg.items);
  // Example: the "quality" row of "embed" gives {"description":"Quality level 1-4 (default:
  // 1)","maximum":4,"minimum":1,"type":"integer"}.
  if (arg.quality_bounds) {
    p["minimum"] = 1;
    p["maximum"] = 4;
  }
  return p;
}

json input_schema(const ToolRow& tool) {
  json properties = json::object();
  // Every row is checked for every tool, so each build makes as many comparisons as tools times
  // rows.
  for (const auto& arg : kArgs) {
    if (arg.tool == tool.name) properties[std::string(arg.name)] = property_schema(arg);
  }
  // Extra members are declared not allowed for every tool, whether or not it has properties.
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  json required = json::array();
  // Empty places are skipped and the table's order is kept. For example, {"namespace","key",""} of
  // "kvs_get" gives ["namespace","key"], and the empty row of "info" leaves "required" out.
  for (auto name : tool.required) {
    if (!name.empty()) required.push_back(name);
  }
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace

// The stored schema is copied into the result, so the definition stays usable afterwards.
json McpToolDef::to_json() const {
  return json{{"name", name}, {"description", description}, {"inputSchema", inputSchema}};
}

// Every call builds the whole catalogue afresh, schemas included, from the constant tables.
std::vector<McpToolDef> build_tool_list() {
  std::vector<McpToolDef> tools;
  // Reserving room for every tool keeps the vector from growing while it is filled.
  tools.reserve(kTools.size());
  for (const auto& tool : kTools) {
    // Name and description are copied out of the tables into owned strings.
    tools.push_back(McpToolDef{std::string(tool.name), std::string(tool.description), input_schema(tool)});
  }
  return tools;
}

}  // namespace kavo::mcp
