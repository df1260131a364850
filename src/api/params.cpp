/*
 * Turns JSON-RPC params into the values handlers read. normalize_params makes one positional list
 * from an array, from an object read by the method's names, or from null. The param_at and read_*
 * functions then take one position each and fall back to a default instead of failing; required
 * values go through invalid_param. logs.get and logs.stream skip the positional list and read
 * named members straight from the params object. kAbsent is the null that param_at hands back for
 * any position past the end.
 */
#include "api/params.h"

namespace kavo::params {

namespace {

// A missing key and a present value that read_unsigned rejects (-1, 2.5, "3") both give none, so
// the caller cannot tell them apart.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return read_unsigned(*it);
}

// A present member that is not a string, e.g. "status": 5, is absent just like a missing one.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A default-constructed json is null. It lives for the whole program, so param_at can return a
// reference to it.
const nlohmann::json kAbsent;

}  // namespace

// The first test catches values held as unsigned. The second catches non-negative ones held as
// signed, e.g. 7 built in code. Floats fail both, even 5.0.
std::optional<std::uint64_t> read_unsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;  // negative, fractional or exponent form, or not a number
}

const nlohmann::json& param_at(std::span<const nlohmann::json> params, std::size_t index) {
  return index < params.size() ? params[index] : kAbsent;
}

// The cast keeps the low 32 bits, so 4294967306 gives 10. An explicit 0 stays 0; only a value that
// does not read takes the fallback.
std::uint32_t read_top_k(const nlohmann::json& value, std::uint32_t fallback) {
  auto n = read_unsigned(value);
  return n ? static_cast<std::uint32_t>(*n) : fallback;
}

// Truncates the same way: 258 gives 2, and 256 gives 0, which the caller must range-check itself.
std::uint8_t read_quality(const nlohmann::json& value, std::uint8_t fallback) {
  auto n = read_unsigned(value);
  return n ? static_cast<std::uint8_t>(*n) : fallback;
}

// An empty string counts as unnamed, so "" and a non-string both select "default".
std::string read_namespace(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (!name.empty()) return name;
  }
  return "default";
}

bool read_flag(const nlohmann::json& value, bool fallback) { return value.is_boolean() ? value.get<bool>() : fallback; }

// One bad member rejects the whole object, e.g. {"a": "x", "b": 1} gives none rather than {a: x}.
std::optional<std::map<std::string, std::string>> read_filters(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> filters;
  for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
    if (!member.is_string()) return std::nullopt;
    filters.emplace(key, member.get<std::string>());
  }
  return filters;
}

rpc::RpcError invalid_param(std::string_view name, const kjson::Error& error) {
  std::string message = "Invalid ";
  message.append(name).append(": ").append(error.message());
  return rpc::RpcError::invalid_params(std::move(message));
}

// An array is moved out whole and never checked against `names`. A short list is fine because
// param_at returns null for any missing position.
std::expected<std::vector<nlohmann::json>, rpc::RpcError> normalize_params(nlohmann::json params,
                                                                           std::span<const std::string_view> names) {
  switch (params.type()) {
    case nlohmann::json::value_t::array: return std::move(params.get_ref<nlohmann::json::array_t&>());
    case nlohmann::json::value_t::object: {
      std::vector<nlohmann::json> positional;
      positional.reserve(names.size());
      // Moved out, not copied: a large document list would otherwise exist twice until the
      // handler ends. The names of one method are distinct, so no member is taken twice.
      auto& members = params.get_ref<nlohmann::json::object_t&>();
      for (std::string_view name : names) {
        auto it = members.find(name);
        positional.push_back(it == members.end() ? nlohmann::json() : std::move(it->second));
      }
      return positional;
    }
    // With no params every param_at lookup hits kAbsent, so each optional parameter takes its
    // default.
    case nlohmann::json::value_t::null: return std::vector<nlohmann::json>{};
    default: return std::unexpected(rpc::RpcError::invalid_params("params must be an array or object"));
  }
}

// Only named params work here; a positional array leaves limit and every filter unset.
GetLogsRequest read_logs_get_request(const nlohmann::json& params) {
  GetLogsRequest request;
  if (!params.is_object()) return request;
  request.limit = unsigned_member(params, "limit");
  request.operation = string_member(params, "operation");
  request.namespace_name = string_member(params, "namespace");
  request.status = string_member(params, "status");
  return request;
}

std::optional<std::uint64_t> read_since_id(const nlohmann::json& params) {
  if (!params.is_object()) return std::nullopt;
  return unsigned_member(params, "since_id");
}

}  // namespace kavo::params
