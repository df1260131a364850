#include "embedderd_client.h"

#include <utility>

namespace kavo {

EmbedderdClient::EmbedderdClient(std::string rpc_url, std::string health_url, std::shared_ptr<http::HttpClient> http)
    : rpc_url_(std::move(rpc_url)), health_url_(std::move(health_url)), http_(std::move(http)) {}

std::expected<EmbedderdClient, std::string> EmbedderdClient::create(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  auto http = http::HttpClient::create({.timeout = kRequestTimeout,
                                        .connect_timeout = kConnectTimeout,
                                        .proxy = http::ProxySettings::from_environment()});
  if (!http) return std::unexpected(std::move(http.error()));
  std::string base(base_url);
  return EmbedderdClient(base + "/rpc", base + "/health", std::move(*http));
}

boost::asio::awaitable<bool> EmbedderdClient::health() const {
  http::Request request;
  request.url = health_url_;
  request.timeout = kHealthTimeout;
  request.wants_body = [](int) { return false; };
  auto result = co_await http_->send(std::move(request));
  co_return result && result->status >= 200 && result->status <= 299;
}

}  // namespace kavo
