#pragma once
// The client side of JSON-RPC 2.0 over HTTP/1.1 on a Unix stream socket.
//
// Every call opens a new connection, sends one POST with the request, reads the
// whole reply and closes the connection; nothing is pooled. The only state shared
// between calls is the atomic id counter, so calls may overlap. Every exchange
// (connect, send, receive) runs under one deadline, after which the call fails
// with OpenRpcError::Timeout, on a strand of the caller's executor so that the
// deadline's timer and the reads and writes it cuts short never run at once.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <kjson/kjson.h>
#include <nlohmann/json.hpp>

#include "openrpc/error.h"

namespace openrpc {

namespace asio = boost::asio;

// A params record: appends itself to out as one JSON object, members in the record's
// own order.
template <class P>
concept ParamsRecord = requires(const P& p, std::string& out) {
  p.write_json(out);
};

// A result record: read from the reply's already parsed result value by its
// kjson record declaration.
template <class R>
concept ResultRecord = kjson::has_record<R> && std::default_initializable<R>;

namespace transport {

// The request envelope; written as {"jsonrpc":"2.0","method":..,"params":..,"id":..}.
template <ParamsRecord P>
struct JsonRpcRequest {
  static constexpr std::string_view jsonrpc = "2.0";
  std::string method;
  P params;
  std::uint64_t id = 0;
};

// The error member of a reply.
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // null counts as absent

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

// The reply envelope. jsonrpc and id are read but never compared with the request's.
struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<nlohmann::json> result;  // null counts as absent
  std::optional<JsonRpcError> error;
  std::uint64_t id = 0;

  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};

const kjson::Record<JsonRpcError>& kjson_record(std::type_identity<JsonRpcError>);
const kjson::Record<JsonRpcResponse>& kjson_record(std::type_identity<JsonRpcResponse>);

// The compact request bytes. The writer cannot fail: bytes of a string that are
// not UTF-8 are written as U+FFFD.
template <ParamsRecord P>
std::string write_request(const JsonRpcRequest<P>& request) {
  std::string out;
  kjson::ObjectWriter writer(out);
  writer.string("jsonrpc", request.jsonrpc).string("method", request.method);
  request.params.write_json(writer.key("params"));
  writer.unsigned_integer("id", request.id);
  writer.close();
  return out;
}

}  // namespace transport

class OpenRpcTransport {
 public:
  // Bound of one exchange: connect, send the request, receive the whole reply.
  static constexpr std::chrono::milliseconds kDefaultDeadline{5000};
  static constexpr std::string_view kRpcPath = "/rpc";

  // Probes socket_path once (connects and closes at once, sending nothing) and returns
  // a transport for it with ids from 1, whose exchanges are each bounded by deadline.
  // Connection error when nobody listens there, or when the listener's backlog is full
  // (a Unix-socket connect never waits).
  static asio::awaitable<std::expected<OpenRpcTransport, OpenRpcError>> connect_unix(
      std::string socket_path, std::chrono::milliseconds deadline = kDefaultDeadline);

  OpenRpcTransport(OpenRpcTransport&& other) noexcept;
  OpenRpcTransport& operator=(OpenRpcTransport&&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  const std::string& rpc_path() const { return rpc_path_; }
  std::chrono::milliseconds deadline() const { return deadline_; }

  // One call: takes the next id (also when the call then fails), sends the request
  // and reads the reply into R. The transport must outlive the awaited call.
  template <ResultRecord R, ParamsRecord P>
  asio::awaitable<std::expected<R, OpenRpcError>> call(std::string method, P params) const {
    const std::uint64_t id = next_id_.fetch_add(1);
    transport::JsonRpcRequest<P> request{std::move(method), std::move(params), id};
    auto text = co_await call_unix_http(transport::write_request(request));
    if (!text) co_return std::unexpected(std::move(text).error());
    co_return parse_rpc_response<R>(*text);
  }

  // One HTTP/1.1 POST of body to rpc_path on a new connection to socket_path; the
  // reply body when the status is 2xx.
  static asio::awaitable<std::expected<std::string, OpenRpcError>> http_post_unix(
      std::string socket_path, std::string rpc_path, std::string body,
      std::chrono::milliseconds deadline = kDefaultDeadline);

  // The exact request bytes http_post_unix sends.
  static std::string encode_http_request(std::string_view rpc_path, std::string_view body);

  // Turns a reply text into the call's result: the envelope must read, an error
  // member wins, then a result is required and must read as R.
  template <ResultRecord R>
  static std::expected<R, OpenRpcError> parse_rpc_response(std::string_view text) {
    auto result = result_value(text);
    if (!result) return std::unexpected(std::move(result).error());
    auto record = kjson::from_value<R>(*result);
    if (!record) {
      return std::unexpected(
          OpenRpcError::deserialization("Failed to deserialize result: " + record.error().to_string()));
    }
    return std::move(*record);
  }

  // Steps 1 to 3 of parse_rpc_response: the reply's result value, or the error.
  static std::expected<nlohmann::json, OpenRpcError> result_value(std::string_view text);

 private:
  OpenRpcTransport(std::string socket_path, std::chrono::milliseconds deadline)
      : socket_path_(std::move(socket_path)), rpc_path_(kRpcPath), deadline_(deadline) {}

  // Sends the written request and returns the reply body as checked UTF-8 text.
  asio::awaitable<std::expected<std::string, OpenRpcError>> call_unix_http(std::string request) const;

  std::string socket_path_;
  std::string rpc_path_;
  std::chrono::milliseconds deadline_;
  mutable std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace openrpc
