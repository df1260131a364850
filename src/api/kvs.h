#pragma once
// The key-value methods' reply record and the five handlers (declared in api/handlers.h).
// Values are bytes on disk: a value that is not UTF-8 reads back as "(binary data)", and no
// value is ever written to a log; keys may be.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavo::api {

struct KvsResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> value;              // kvs.get
  std::optional<std::uint64_t> count;            // kvs.list, kvs.clear
  std::optional<std::vector<std::string>> keys;  // kvs.list
};

// The record as an object without its absent fields, keys ascending.
nlohmann::json to_json(const KvsResponse& response);

}  // namespace kavo::api
