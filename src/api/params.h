#pragma once
// Parameter normalisation: JSON-RPC params given by position (an array) or by name (an
// object) become one positional list, so that a method reads its parameters by position.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kjson/kjson.h"
#include "rpc.h"
#include "types.h"

namespace kavo::params {

// Array: its elements, as many as given (nothing is compared with `names`).
// Object: one entry per name, in the order of `names`: the member's value (exact key
// match), or null when the member is missing or null. Other members are ignored.
// Null (also an absent params): an empty list.
// Boolean, number or string: -32602 "params must be an array or object".
std::expected<std::vector<nlohmann::json>, rpc::RpcError> normalize_params(nlohmann::json params,
                                                                           std::span<const std::string_view> names);

// The arguments of logs.get, read from named members only; anything that does not fit is absent.
struct GetLogsRequest {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> operation;
  std::optional<std::string> namespace_name;  // member "namespace"
  std::optional<std::string> status;
};

// "limit" counts only as a non-negative integer that fits in 64 bits (no fraction, no
// exponent); "operation", "namespace" and "status" only as strings. Params that are not an
// object leave every member absent.
GetLogsRequest read_logs_get_request(const nlohmann::json& params);

// "since_id" of logs.stream, with the same rule as "limit".
std::optional<std::uint64_t> read_since_id(const nlohmann::json& params);

// ---- Reading one position of a normalised list ----
//
// Optional parameters never fail: a value of another type takes its default. Required ones
// fail with -32602 "Invalid {name}: " followed by the JSON reader's bare message (no path, no
// position), e.g. "Invalid query: invalid type: null, expected a string".

// Position `index`, or null past the end of the list (a position not given is absent).
const nlohmann::json& param_at(std::span<const nlohmann::json> params, std::size_t index);

// An integer parameter: a JSON integer from 0 to 2^64 - 1 written without fraction or
// exponent. Anything else (5.0, 1e2, -1, "5", null) is none.
std::optional<std::uint64_t> read_unsigned(const nlohmann::json& value);

// top_k of search and rerank: the low 32 bits of the integer (2^32 + 10 is 10), else `fallback`.
std::uint32_t read_top_k(const nlohmann::json& value, std::uint32_t fallback = 10);

// A quality level: the low 8 bits of the integer (258 is 2, 256 is 0), else `fallback`.
std::uint8_t read_quality(const nlohmann::json& value, std::uint8_t fallback = 1);

// A namespace name: a non-empty string as given, else "default".
std::string read_namespace(const nlohmann::json& value);

// A switch: the boolean as given, else `fallback` (with fallback true only false turns it off).
bool read_flag(const nlohmann::json& value, bool fallback);

// Search filters: an object whose every member is a string becomes the map of its members
// (an empty object gives an empty map); anything else, even one non-string member, is none.
std::optional<std::map<std::string, std::string>> read_filters(const nlohmann::json& value);

// -32602 "Invalid {name}: " + the reader's message.
rpc::RpcError invalid_param(std::string_view name, const kjson::Error& error);

// A required parameter read as T with the typed readers (a string, a list of strings, a list
// of Doc, a record); a value that does not read is invalid_param.
template <class T>
std::expected<T, rpc::RpcError> read_required(const nlohmann::json& value, std::string_view name) {
  auto read = kjson::from_value<T>(value);
  if (!read) return std::unexpected(invalid_param(name, read.error()));
  return std::move(*read);
}

inline std::expected<std::string, rpc::RpcError> read_string(const nlohmann::json& value, std::string_view name) {
  return read_required<std::string>(value, name);
}
inline std::expected<std::vector<std::string>, rpc::RpcError> read_strings(const nlohmann::json& value,
                                                                           std::string_view name) {
  return read_required<std::vector<std::string>>(value, name);
}
// Each element an object {"id", "text", "metadata"?} or an array [id, text, metadata?];
// "metadata": null counts as absent.
inline std::expected<std::vector<Doc>, rpc::RpcError> read_docs(const nlohmann::json& value, std::string_view name) {
  return read_required<std::vector<Doc>>(value, name);
}

}  // namespace kavo::params
