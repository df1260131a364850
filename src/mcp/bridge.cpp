#include "mcp/bridge.h"

#include <array>
#include <utility>

namespace kavo::mcp {

namespace {

using nlohmann::json;

// How one position of the built array is taken from the arguments.
enum class Take {
  copied,             // the member whatever its type, else the default
  string_only,        // the member when it is a string, else the default
  appended,           // the member whatever its type; no element when it is absent
  appended_if_string  // the member when it is a string; no element otherwise
};

enum class Default { none, null, empty_string, empty_array, default_namespace };

struct Slot {
  std::string_view member;
  Take take = Take::copied;
  Default fallback = Default::none;
};

// What the bridge hands the handler: a positional array of the slots, or the arguments whole.
enum class Params { positional, arguments };

struct ToolRoute {
  std::string_view tool;
  std::string_view method;
  Params params;
  std::array<Slot, 4> slots;  // unused places have an empty member name
};

constexpr Slot copied_or(std::string_view member, Default fallback) { return {member, Take::copied, fallback}; }
constexpr Slot string_or(std::string_view member, Default fallback) { return {member, Take::string_only, fallback}; }
constexpr Slot appended(std::string_view member) { return {member, Take::appended}; }
constexpr Slot appended_if_string(std::string_view member) { return {member, Take::appended_if_string}; }

constexpr auto P = Params::positional;
constexpr auto A = Params::arguments;
constexpr auto kNull = Default::null;
constexpr auto kEmptyString = Default::empty_string;
constexpr auto kEmptyArray = Default::empty_array;

constexpr std::array<ToolRoute, 33> kRoutes{{
    {"info", "info", P, {}},
    {"health", "health", P, {}},
    {"embed", "embed", P, {copied_or("texts", kEmptyArray), appended("quality")}},
    {"rerank", "rerank", P, {copied_or("query", kEmptyString), copied_or("docs", kEmptyArray), appended("top_k")}},
    {"namespace_list", "namespace.list", P, {}},
    {"namespace_create", "namespace.create", P, {string_or("name", kEmptyString), appended("quality")}},
    {"namespace_delete", "namespace.delete", P, {string_or("name", kEmptyString)}},
    {"namespace_stats", "namespace.stats", P, {string_or("name", Default::default_namespace)}},
    {"index_add", "index.add", P, {copied_or("docs", kEmptyArray), appended("namespace")}},
    {"index_get", "index.get", P, {string_or("id", kEmptyString), appended_if_string("namespace")}},
    {"index_delete", "index.delete", P, {string_or("id", kEmptyString), appended_if_string("namespace")}},
    {"index_count", "index.count", P, {appended_if_string("namespace")}},
    {"index_clear", "index.clear", P, {appended_if_string("namespace")}},
    {"index_delete_db", "index.delete_db", P, {appended_if_string("namespace")}},
    // No way to pass filters; the fourth place fills the handler's rerank flag.
    {"search",
     "search",
     P,
     {string_or("query", kEmptyString), copied_or("top_k", kNull), copied_or("namespace", kNull),
      copied_or("use_reranker", kNull)}},
    {"stats", "stats", P, {appended_if_string("namespace")}},
    {"corpus_download", "corpus.download", P, {}},
    {"corpus_stats", "corpus.stats", P, {}},
    {"corpus_load", "corpus.load", P, {copied_or("count", kNull), copied_or("namespace", kNull)}},
    {"corpus_load_batch",
     "corpus.load_batch",
     P,
     {copied_or("start_idx", kNull), copied_or("batch_size", kNull), copied_or("corpus_limit", kNull),
      copied_or("namespace", kNull)}},
    {"corpus_benchmark",
     "corpus.benchmark",
     P,
     {copied_or("queries", kNull), copied_or("top_k", kNull), copied_or("namespace", kNull)}},
    {"vectors_add", "vectors.add", P, {copied_or("entries", kEmptyArray), appended("namespace")}},
    {"vectors_get", "vectors.get", P, {string_or("id", kEmptyString), appended_if_string("namespace")}},
    {"vectors_search",
     "vectors.search",
     P,
     {copied_or("vector", kEmptyArray), copied_or("top_k", kNull), copied_or("namespace", kNull)}},
    {"vectors_delete", "vectors.delete", P, {string_or("id", kEmptyString), appended_if_string("namespace")}},
    {"kvs_set", "kvs.set", A, {}},
    {"kvs_get", "kvs.get", A, {}},
    {"kvs_delete", "kvs.delete", A, {}},
    {"kvs_list", "kvs.list", A, {}},
    {"kvs_clear", "kvs.clear", A, {}},
    {"logs_get", "logs.get", A, {}},
    {"logs_clear", "logs.clear", P, {}},
    {"logs_stream", "logs.stream", A, {}},
}};

const ToolRoute* find_route(std::string_view tool) {
  for (const auto& route : kRoutes) {
    if (route.tool == tool) return &route;
  }
  return nullptr;
}

json fallback_value(Default fallback) {
  switch (fallback) {
    case Default::empty_string: return "";
    case Default::empty_array: return json::array();
    case Default::default_namespace: return "default";
    case Default::null:
    case Default::none: break;
  }
  return nullptr;
}

}  // namespace

std::string_view tool_method(std::string_view tool) {
  const ToolRoute* route = find_route(tool);
  return route ? route->method : std::string_view{};
}

json mcp_args_to_rpc_params(std::string_view tool, json arguments) {
  const ToolRoute* route = find_route(tool);
  if (route == nullptr || route->params == Params::arguments) return arguments;
  json out = json::array();
  // Members are moved, not copied (a route names each member once): a large document list is
  // not held twice while its handler runs.
  for (const Slot& slot : route->slots) {
    if (slot.member.empty()) break;
    json* member = nullptr;
    if (arguments.is_object()) {
      auto it = arguments.find(slot.member);
      if (it != arguments.end()) member = &*it;
    }
    const bool usable =
        member != nullptr && (slot.take == Take::copied || slot.take == Take::appended || member->is_string());
    if (usable) {
      out.push_back(std::move(*member));
    } else if (slot.take == Take::copied || slot.take == Take::string_only) {
      out.push_back(fallback_value(slot.fallback));
    }
  }
  return out;
}

boost::asio::awaitable<std::expected<json, std::string>> dispatch_tool(const api::StateHandle& state,
                                                                       std::string_view tool, json params,
                                                                       const api::MethodTable& methods) {
  const ToolRoute* route = find_route(tool);
  if (route == nullptr) co_return std::unexpected("Unknown tool: " + std::string(tool));
  const api::Method* method = methods.find(route->method);
  // A method whose handler is not built yet answers as the dispatcher does.
  if (method == nullptr || !method->is_built()) {
    co_return std::unexpected(rpc::RpcError::method_not_found(route->method).message);
  }
  api::Result outcome = co_await api::call(*method, state, std::move(params));
  if (!outcome) co_return std::unexpected(std::move(outcome.error().message));
  co_return std::move(*outcome);
}

}  // namespace kavo::mcp
