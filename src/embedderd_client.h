#pragma once
// The client of the embedder daemon kavo_embedderd, the system's only source of embeddings
// and rerank scores: HTTP JSON-RPC at a base URL, GET "/health" and POST "/rpc".
//
// Built once at start-up and shared by every request task; it is immutable after
// construction, so concurrent calls need no lock. Calls never block an I/O worker: the
// transfers run on the HTTP client's own driver thread.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http_client.h"

namespace kavo {

class EmbedderdClient {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{120'000};
  static constexpr std::chrono::milliseconds kConnectTimeout{5'000};
  static constexpr std::chrono::milliseconds kHealthTimeout{3'000};

  // Builds the client for a base URL; every trailing "/" is removed first. The URL is not
  // parsed here: a malformed one only fails the first request. Fails only when the HTTP
  // client cannot be built, with that client's error. Proxy variables are read now.
  static std::expected<EmbedderdClient, std::string> create(std::string_view base_url);

  const std::string& rpc_url() const { return rpc_url_; }
  const std::string& health_url() const { return health_url_; }

  // One GET of the health address within 3 s: true only for a status from 200 to 299.
  // The body is not read; nothing is logged.
  boost::asio::awaitable<bool> health() const;

 private:
  EmbedderdClient(std::string rpc_url, std::string health_url, std::shared_ptr<http::HttpClient> http);

  std::string rpc_url_;
  std::string health_url_;
  std::shared_ptr<http::HttpClient> http_;
};

}  // namespace kavo
