#include "embedderd_client.h"

#include <utility>

#include <fmt/format.h>

#include "kjson/kjson.h"

namespace kavo {

namespace embedderd_client {

const std::string_view kStillLoading = "embedderd is still loading models — please wait and retry";

namespace {

// ---- Reply records. Members not declared here are skipped; null counts as absent for the
// optional ones. Each may also come as an array in declared order.

struct RpcError {
  std::int64_t code = 0;
  std::string message;
};

struct EmbeddingEntry {
  nlohmann::json values;  // interpreted by precision once the reply has been read
  std::optional<float> scale;
  std::optional<std::string> precision;
};

struct EmbedResponse {
  std::vector<EmbeddingEntry> embeddings;
  std::optional<std::string> precision;  // the default for entries without their own
};

template <class Result>
struct RpcResponse {
  std::optional<Result> result;
  std::optional<RpcError> error;
};

const kjson::Record<RpcError>& kjson_record(std::type_identity<RpcError>) {
  static const kjson::Record<RpcError> record{
      "RpcError", {kjson::field<&RpcError::code>("code"), kjson::field<&RpcError::message>("message")}};
  return record;
}

const kjson::Record<EmbeddingEntry>& kjson_record(std::type_identity<EmbeddingEntry>) {
  static const kjson::Record<EmbeddingEntry> record{
      "EmbeddingEntry",
      {kjson::field<&EmbeddingEntry::values>("values"), kjson::field<&EmbeddingEntry::scale>("scale"),
       kjson::field<&EmbeddingEntry::precision>("precision")}};
  return record;
}

const kjson::Record<EmbedResponse>& kjson_record(std::type_identity<EmbedResponse>) {
  static const kjson::Record<EmbedResponse> record{
      "EmbedResponse",
      {kjson::field<&EmbedResponse::embeddings>("embeddings"), kjson::field<&EmbedResponse::precision>("precision")}};
  return record;
}

template <class Result>
const kjson::Record<RpcResponse<Result>>& kjson_record(std::type_identity<RpcResponse<Result>>) {
  static const kjson::Record<RpcResponse<Result>> record{
      "RpcResponse",
      {kjson::field<&RpcResponse<Result>::result>("result"), kjson::field<&RpcResponse<Result>::error>("error")}};
  return record;
}

template <class Result>
std::expected<RpcResponse<Result>, EmbedderdError> read_reply(std::string_view body) {
  auto reply = kjson::from_text<RpcResponse<Result>>(body);
  if (!reply) return std::unexpected("error decoding response body: " + reply.error().to_string());
  return std::move(*reply);
}

std::expected<std::vector<float>, EmbedderdError> decode_entry(const EmbeddingEntry& entry,
                                                               const std::optional<std::string>& default_precision) {
  const std::string& precision = entry.precision ? *entry.precision : default_precision ? *default_precision : "fp16";
  if (precision == "int8") {
    if (!entry.scale) return std::unexpected(EmbedderdError("int8 embedding missing scale"));
    auto ints = kjson::from_value<std::vector<std::int8_t>>(entry.values);
    if (!ints) return std::unexpected(ints.error().to_string());
    const float factor = *entry.scale / 127.0f;
    std::vector<float> out;
    out.reserve(ints->size());
    for (std::int8_t v : *ints) out.push_back(static_cast<float>(v) * factor);
    return out;
  }
  auto floats = kjson::from_value<std::vector<float>>(entry.values);
  if (!floats) return std::unexpected(floats.error().to_string());
  return std::move(*floats);
}

void write_rpc_head(kjson::ObjectWriter& request, std::string_view method) {
  request.integer("id", 1).string("jsonrpc", "2.0").string("method", method);
}

}  // namespace

std::string embed_request(const std::vector<std::string>& texts, std::uint8_t quality) {
  std::string out;
  std::size_t size = 96;
  for (const auto& t : texts) size += t.size() + 3;
  out.reserve(size);
  {
    kjson::ObjectWriter request(out);
    write_rpc_head(request, "embed");
    kjson::ObjectWriter params(request.key("params"));
    params.unsigned_integer("quality", quality);
    std::string& list = params.key("texts");
    list.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) list.push_back(',');
      kjson::write_string(list, texts[i]);
    }
    list.push_back(']');
  }
  return out;
}

std::string rerank_request(std::string_view query, const std::vector<RerankDoc>& docs,
                           std::optional<std::uint32_t> top_k) {
  std::string out;
  {
    kjson::ObjectWriter request(out);
    write_rpc_head(request, "rerank");
    kjson::ObjectWriter params(request.key("params"));
    std::string& list = params.key("docs");
    list.push_back('[');
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (i > 0) list.push_back(',');
      kjson::ObjectWriter(list).string("id", docs[i].first).string("text", docs[i].second);
    }
    list.push_back(']');
    params.string("query", query);
    if (top_k) params.unsigned_integer("top_k", *top_k);
  }
  return out;
}

std::expected<Embeddings, EmbedderdError> read_embed_reply(std::string_view body) {
  auto reply = read_reply<EmbedResponse>(body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->error)
    return std::unexpected(fmt::format("embedderd embed error {}: {}", reply->error->code, reply->error->message));
  if (!reply->result) return std::unexpected(EmbedderdError("embedderd embed returned neither result nor error"));
  Embeddings vectors;
  vectors.reserve(reply->result->embeddings.size());
  for (const EmbeddingEntry& entry : reply->result->embeddings) {
    auto v = decode_entry(entry, reply->result->precision);
    if (!v) return std::unexpected(std::move(v.error()));
    vectors.push_back(std::move(*v));
  }
  return vectors;
}

std::expected<std::vector<Hit>, EmbedderdError> read_rerank_reply(std::string_view body) {
  auto reply = read_reply<std::vector<Hit>>(body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->error)
    return std::unexpected(fmt::format("embedderd rerank error {}: {}", reply->error->code, reply->error->message));
  if (!reply->result) return std::vector<Hit>{};
  return std::move(*reply->result);
}

}  // namespace embedderd_client

EmbedderdClient::EmbedderdClient(std::string rpc_url, std::string health_url, std::shared_ptr<http::HttpClient> http)
    : rpc_url_(std::move(rpc_url)), health_url_(std::move(health_url)), http_(std::move(http)) {}

std::expected<EmbedderdClient, std::string> EmbedderdClient::create(std::string_view base_url,
                                                                    http::ProxySettings proxies) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  auto http = http::HttpClient::create(
      {.timeout = kRequestTimeout, .connect_timeout = kConnectTimeout, .proxy = std::move(proxies)});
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

boost::asio::awaitable<std::expected<std::string, EmbedderdError>> EmbedderdClient::call(std::string body) const {
  http::Request request;
  request.method = "POST";
  request.url = rpc_url_;
  request.body = std::move(body);
  request.content_type = "application/json";
  // A 404 or any other 4xx/5xx fails on its status alone; its body is never read.
  auto is_failure = [](int status) { return status >= 400 && status <= 599; };
  request.wants_body = [is_failure](int status) { return !is_failure(status); };
  auto result = co_await http_->send(std::move(request));
  if (!result) co_return std::unexpected(std::move(result.error().message));
  const int status = result->status;
  if (status == 404) co_return std::unexpected(EmbedderdError(embedderd_client::kStillLoading));
  if (is_failure(status)) {
    co_return std::unexpected(fmt::format("HTTP status {} error ({}{}{}) for url ({})",
                                          status < 500 ? "client" : "server", status, result->reason.empty() ? "" : " ",
                                          result->reason, rpc_url_));
  }
  co_return std::move(result->body);
}

boost::asio::awaitable<std::expected<Embeddings, EmbedderdError>> EmbedderdClient::embed(std::vector<std::string> texts,
                                                                                         std::uint8_t quality) const {
  auto body = co_await call(embedderd_client::embed_request(texts, quality));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return embedderd_client::read_embed_reply(*body);
}

boost::asio::awaitable<std::expected<std::vector<Hit>, EmbedderdError>> EmbedderdClient::rerank(
    std::string query, std::vector<RerankDoc> docs, std::optional<std::uint32_t> top_k) const {
  auto body = co_await call(embedderd_client::rerank_request(query, docs, top_k));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return embedderd_client::read_rerank_reply(*body);
}

}  // namespace kavo
