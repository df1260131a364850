#pragma once
// Parameter normalisation: JSON-RPC params given by position (an array) or by name (an
// object) become one positional list, so that a method reads its parameters by position.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc.h"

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

}  // namespace kavo::params
