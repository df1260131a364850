#include "api/params.h"

namespace kavo::params {

namespace {

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;  // negative, fractional or exponent form, or not a number
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<std::vector<nlohmann::json>, rpc::RpcError> normalize_params(nlohmann::json params,
                                                                           std::span<const std::string_view> names) {
  switch (params.type()) {
    case nlohmann::json::value_t::array:
      return std::move(params.get_ref<nlohmann::json::array_t&>());
    case nlohmann::json::value_t::object: {
      std::vector<nlohmann::json> positional;
      positional.reserve(names.size());
      const auto& members = params.get_ref<const nlohmann::json::object_t&>();
      for (std::string_view name : names) {
        auto it = members.find(name);
        positional.push_back(it == members.end() ? nlohmann::json() : it->second);
      }
      return positional;
    }
    case nlohmann::json::value_t::null:
      return std::vector<nlohmann::json>{};
    default:
      return std::unexpected(rpc::RpcError{-32602, "params must be an array or object"});
  }
}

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
