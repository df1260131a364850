#pragma once
// The client of the embedder daemon kavo_embedderd, the system's only source of embeddings
// and rerank scores: HTTP JSON-RPC at a base URL, GET "/health" and POST "/rpc".
//
// Built once at start-up and shared by every request task; it is immutable after
// construction, so concurrent calls need no lock. Calls never block an I/O worker: the
// transfers run on the HTTP client's own driver thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http_client.h"
#include "types.h"

namespace kavo {

// A failed call's text, shown by callers behind their own prefixes.
using EmbedderdError = std::string;
using Embeddings = std::vector<std::vector<float>>;
// A rerank candidate: (id, text).
using RerankDoc = std::pair<std::string, std::string>;

class EmbedderdClient {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{120'000};
  static constexpr std::chrono::milliseconds kConnectTimeout{5'000};
  static constexpr std::chrono::milliseconds kHealthTimeout{3'000};

  // Builds the client for a base URL; every trailing "/" is removed first. The URL is not
  // parsed here: a malformed one only fails the first request. Fails only when the HTTP
  // client cannot be built, with that client's error. The server passes the proxies of its
  // environment (Config::proxies); none means direct connections.
  static std::expected<EmbedderdClient, std::string> create(std::string_view base_url,
                                                            http::ProxySettings proxies = {});

  const std::string& rpc_url() const { return rpc_url_; }
  const std::string& health_url() const { return health_url_; }

  // One GET of the health address within 3 s: true only for a status from 200 to 299.
  // The body is not read; nothing is logged.
  boost::asio::awaitable<bool> health() const;

  // One "embed" request for all texts, in order, at the given quality (passed through). The
  // result holds one vector per entry of the daemon's reply, in its order; counts and lengths
  // are not compared with what was sent.
  boost::asio::awaitable<std::expected<Embeddings, EmbedderdError>> embed(std::vector<std::string> texts,
                                                                          std::uint8_t quality) const;

  // One "rerank" request; the daemon's hits come back unchanged (not sorted, not cut to top_k).
  // A reply without result and without error is an empty list.
  boost::asio::awaitable<std::expected<std::vector<Hit>, EmbedderdError>> rerank(
      std::string query, std::vector<RerankDoc> docs, std::optional<std::uint32_t> top_k) const;

 private:
  EmbedderdClient(std::string rpc_url, std::string health_url, std::shared_ptr<http::HttpClient> http);

  // POSTs a JSON-RPC body to rpc_url and applies the status rules; yields the reply body, of
  // at most `body_limit` bytes (a longer one is a transport failure).
  boost::asio::awaitable<std::expected<std::string, EmbedderdError>> call(std::string body,
                                                                          std::size_t body_limit) const;

  std::string rpc_url_;
  std::string health_url_;
  std::shared_ptr<http::HttpClient> http_;
};

// The wire format, apart from the transport: request bodies (compact JSON, members in ascending
// byte order, id 1) and the strict readers of reply bodies (status already handled).
namespace embedderd_client {

// "embedderd is still loading models — please wait and retry": the daemon's 404.
extern const std::string_view kStillLoading;

std::string embed_request(const std::vector<std::string>& texts, std::uint8_t quality);
std::string rerank_request(std::string_view query, const std::vector<RerankDoc>& docs,
                           std::optional<std::uint32_t> top_k);

// The largest reply bodies read, derived from the request so that a daemon cannot make the
// server hold more than the request warrants.
// embed: every text's vector of `dimension` numbers, each at the widest a number is written.
std::size_t embed_reply_limit(std::size_t texts, std::size_t dimension);
// rerank: the ids sent (at most three times as long once escaped again) and a hit per doc.
std::size_t rerank_reply_limit(std::size_t request_bytes, std::size_t docs);
// Replies that carry no data (health).
inline constexpr std::size_t kSmallReplyLimit = 64 * 1024;

std::expected<Embeddings, EmbedderdError> read_embed_reply(std::string_view body);
std::expected<std::vector<Hit>, EmbedderdError> read_rerank_reply(std::string_view body);

}  // namespace embedderd_client

}  // namespace kavo
