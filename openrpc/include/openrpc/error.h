#pragma once
// The error of every call through the JSON-RPC client transport. Each kind carries
// its text (or, for Rpc, the peer's error member) and is shown by its display text.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace openrpc {

class OpenRpcError {
 public:
  enum class Kind : std::uint8_t {
    Connection,       // connecting to the socket or setting up HTTP on it failed
    Serialization,    // the request could not be written as JSON
    Deserialization,  // the reply or its result could not be read
    Transport,        // sending, receiving, or a status outside 2xx
    Rpc,              // the reply carried an error member
    Timeout,          // the exchange did not finish within its deadline
    InvalidResponse,  // the reply held neither a result nor an error
  };

  static OpenRpcError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static OpenRpcError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static OpenRpcError deserialization(std::string text) { return {Kind::Deserialization, std::move(text)}; }
  static OpenRpcError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static OpenRpcError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static OpenRpcError invalid_response(std::string text) { return {Kind::InvalidResponse, std::move(text)}; }
  static OpenRpcError rpc(std::int64_t code, std::string message, std::optional<nlohmann::json> data) {
    OpenRpcError e{Kind::Rpc, std::move(message)};
    e.code_ = code;
    e.data_ = std::move(data);
    return e;
  }

  Kind kind() const { return kind_; }
  // The carried text; for Rpc, the peer's message.
  const std::string& text() const { return text_; }
  // Rpc only: the peer's error code and optional data.
  std::int64_t code() const { return code_; }
  const std::optional<nlohmann::json>& data() const { return data_; }

  // "Connection error: ...", "RPC error -32601: Method not found (data: [1,2])", ...
  std::string display() const;

  friend bool operator==(const OpenRpcError&, const OpenRpcError&) = default;

 private:
  OpenRpcError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::int64_t code_ = 0;
  std::optional<nlohmann::json> data_;
};

}  // namespace openrpc

template <>
struct fmt::formatter<openrpc::OpenRpcError> : fmt::formatter<std::string> {
  auto format(const openrpc::OpenRpcError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
