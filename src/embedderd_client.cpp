#include "embedderd_client.h"

#include <utility>

#include <fmt/format.h>

#include "config.h"
#include "kjson/kjson.h"

namespace kavo::embedderd_client {
namespace {

// An entry's "values", read without a JSON tree: the leading numbers as the 32-bit floats they
// read as (which every precision but int8 yields, and int8 codes exactly), and what a typed read
// of the list would have failed on, so that each precision reports the same fault as one.
struct EntryValues {
  std::vector<float> numbers;
  // The first number that is no integer in the i8 range; numbers before it are i8 codes.
  std::optional<kjson::Number> first_non_i8;
  // The first element that is no number; reading stopped there (numbers ends before it).
  std::optional<nlohmann::json> first_non_number;
  // "values" itself was no array: kept as read.
  std::optional<nlohmann::json> whole;

  void add(const kjson::Number& n) {
    numbers.push_back(kjson::to_float(n.as_double()));
    std::int8_t code;
    if (!first_non_i8 && kjson::detail::fit_integer(n, code) != 1) first_non_i8 = n;
  }
};

}  // namespace
}  // namespace kavo::embedderd_client

// Element by element, without a value per number; the element faults a typed read would report
// are kept for the interpretation, syntax faults end the read at once as usual.
template <>
struct kjson::Codec<kavo::embedderd_client::EntryValues> {
  using EntryValues = kavo::embedderd_client::EntryValues;

  static bool read(TextReader& r, EntryValues& out) {
    out = {};
    int c = r.peek();
    if (c != '[') return r.read_value(out.whole.emplace());
    if (!r.begin_seq("a sequence")) return false;
    bool first = true;
    for (;;) {
      int h = r.next_element(first);
      if (h < 0) return false;
      if (h == 0) break;
      if (out.first_non_number) {
        if (!r.skip_value()) return false;
        continue;
      }
      c = r.peek();
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!r.read_number(n, "f32")) return false;
        out.add(n);
      } else if (!r.read_value(out.first_non_number.emplace())) {
        return false;
      }
    }
    out.numbers.shrink_to_fit();
    return r.end_seq();
  }

  static bool read(ValueReader&, const nlohmann::json& v, EntryValues& out) {
    out = {};
    if (!v.is_array()) {
      out.whole = v;
      return true;
    }
    for (const auto& item : v.get_ref<const nlohmann::json::array_t&>()) {
      Number n;
      if (!detail::number_of(item, n)) {
        out.first_non_number = item;
        break;
      }
      out.add(n);
    }
    return true;
  }
};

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
  EntryValues values;  // interpreted by precision once the reply has been read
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

// The values as `std::vector<std::int8_t>` (int8, scaled) or `std::vector<float>` (any other
// precision) would read, with the same faults.
std::expected<std::vector<float>, EmbedderdError> decode_entry(EmbeddingEntry& entry,
                                                               const std::optional<std::string>& default_precision) {
  const std::string& precision = entry.precision ? *entry.precision : default_precision ? *default_precision : "fp16";
  EntryValues& values = entry.values;
  kjson::ValueReader fault;
  if (precision == "int8") {
    if (!entry.scale) return std::unexpected(EmbedderdError("int8 embedding missing scale"));
    if (values.whole) {
      fault.invalid_type(*values.whole, "a sequence");
    } else if (const auto& n = values.first_non_i8) {
      if (n->kind == kjson::Number::Kind::floating)
        fault.invalid_type(nlohmann::json(n->f), "i8");
      else
        fault.invalid_value(*n, "i8");
    } else if (values.first_non_number) {
      fault.invalid_type(*values.first_non_number, "i8");
    } else {
      const float factor = *entry.scale / 127.0f;
      for (float& v : values.numbers) v *= factor;
      return std::move(values.numbers);
    }
    return std::unexpected(fault.error().to_string());
  }
  if (values.whole) {
    fault.invalid_type(*values.whole, "a sequence");
  } else if (values.first_non_number) {
    fault.invalid_type(*values.first_non_number, "f32");
  } else {
    return std::move(values.numbers);
  }
  return std::unexpected(fault.error().to_string());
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

namespace {

// The longest text of a JSON number ("-2.2250738585072014e-308"), its separator, and the line
// break and indentation of a pretty-printed reply.
constexpr std::size_t kBytesPerNumber = 40;
// An entry's braces, member names, scale and precision, or a hit's score, metadata and layout.
constexpr std::size_t kBytesPerItem = 256;
// The envelope: "jsonrpc", "id", the reply's precision, or an error with its message.
constexpr std::size_t kReplySlack = 64 * 1024;

}  // namespace

std::size_t embed_reply_limit(std::size_t texts, std::size_t dimension) {
  return texts * (dimension * kBytesPerNumber + kBytesPerItem) + kReplySlack;
}

std::size_t rerank_reply_limit(std::size_t request_bytes, std::size_t docs) {
  return 3 * request_bytes + docs * kBytesPerItem + kReplySlack;
}

std::expected<Embeddings, EmbedderdError> read_embed_reply(std::string_view body) {
  auto reply = read_reply<EmbedResponse>(body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->error)
    return std::unexpected(fmt::format("embedderd embed error {}: {}", reply->error->code, reply->error->message));
  if (!reply->result) return std::unexpected(EmbedderdError("embedderd embed returned neither result nor error"));
  Embeddings vectors;
  vectors.reserve(reply->result->embeddings.size());
  for (EmbeddingEntry& entry : reply->result->embeddings) {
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
  request.body_limit = embedderd_client::kSmallReplyLimit;
  auto result = co_await http_->send(std::move(request));
  co_return result && result->status >= 200 && result->status <= 299;
}

boost::asio::awaitable<std::expected<std::string, EmbedderdError>> EmbedderdClient::call(std::string body,
                                                                                         std::size_t body_limit) const {
  http::Request request;
  request.method = "POST";
  request.url = rpc_url_;
  request.body = std::move(body);
  request.content_type = "application/json";
  request.body_limit = body_limit;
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
  auto body = co_await call(embedderd_client::embed_request(texts, quality),
                            embedderd_client::embed_reply_limit(texts.size(), quality_dimension(quality)));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return embedderd_client::read_embed_reply(*body);
}

boost::asio::awaitable<std::expected<std::vector<Hit>, EmbedderdError>> EmbedderdClient::rerank(
    std::string query, std::vector<RerankDoc> docs, std::optional<std::uint32_t> top_k) const {
  std::string request = embedderd_client::rerank_request(query, docs, top_k);
  const std::size_t limit = embedderd_client::rerank_reply_limit(request.size(), docs.size());
  auto body = co_await call(std::move(request), limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return embedderd_client::read_rerank_reply(*body);
}

}  // namespace kavo
