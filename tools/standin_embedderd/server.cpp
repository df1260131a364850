/*
 * Serves HTTP/1.1 with Beast coroutines on one io_context that only serve's thread runs.
 * accept_loop spawns a serve_connection per socket, which reads a request, hands it to the shared
 * Daemon, waits delay_ms when the answer is scripted, and writes the reply. Daemon routes /health
 * and /rpc, keeps the counters the fail and loading switches count against, and records requests.
 * With one thread, the counters and the record stream need no locks.
 */
#include "server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "model.h"

namespace standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::uint64_t kBodyLimit = 256ull << 20;

// Invalid UTF-8 in a string, as in a recorded binary body, is replaced instead of making dump
// throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A JSON-RPC failure the daemon reports in "error".
struct RpcFault {
  std::int64_t code;
  std::string message;
};

// The path of a request target; a proxy receives the absolute form "http://host/path".
std::string target_path(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      auto slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  return std::string(target.substr(0, target.find('?')));
}

class Daemon {
 public:
  explicit Daemon(const Options& options) : options_(options) {
    if (!options_.record_path.empty()) record_.open(options_.record_path, std::ios::app);
  }

  bool record_ok() const { return options_.record_path.empty() || record_.is_open(); }

  struct Answer {
    Response response;
    bool scripted;  // the reply switches applied (the delay among them)
  };

  Answer handle(const Request& request) {
    // Every request is recorded before routing, 404s and unscripted ones included.
    record(request);
    std::string path = target_path(request.target());
    // Without only_method every answer is scripted; with it, /health and unknown paths never are,
    // so they skip the delay.
    const bool all_scripted = !options_.only_method.has_value();
    if (path == "/health") {
      if (request.method() != http::verb::get)
        return {plain(request, http::status::method_not_allowed, ""), all_scripted};
      // The counter starts at 0 and counts every GET probe: with fail_health 2 the first two fail
      // and the third succeeds.
      if (health_probes_++ < options_.fail_health) {
        return {reply(request, static_cast<http::status>(options_.fail_status), R"({"status":"unavailable"})"),
                all_scripted};
      }
      return {reply(request, http::status::ok, R"({"status":"ok"})"), all_scripted};
    }
    if (path == "/rpc") {
      if (request.method() != http::verb::post)
        return {plain(request, http::status::method_not_allowed, ""), all_scripted};
      const bool scripted = all_scripted || rpc_method(request.body()) == *options_.only_method;
      // The && short-circuits, so only scripted POSTs advance posts_.
      if (scripted && posts_++ < options_.loading_posts)
        return {plain(request, http::status::not_found, "models loading"), true};
      // A raw status or body replaces the JSON-RPC reply; the missing one defaults to 200 or an
      // empty body, which is still padded.
      if (scripted && (options_.rpc_status || options_.rpc_body)) {
        auto status = static_cast<http::status>(options_.rpc_status.value_or(200));
        return {reply(request, status, padded(options_.rpc_body.value_or(""), true)), true};
      }
      // Unscripted calls get neither padding nor the error switch.
      return {reply(request, http::status::ok, padded(dump(rpc(request.body(), scripted)), scripted)), scripted};
    }
    return {plain(request, http::status::not_found, ""), all_scripted};
  }

 private:
  void record(const Request& request) {
    if (!record_.is_open()) return;
    json line = {{"method", std::string(request.method_string())},
                 {"target", std::string(request.target())},
                 {"host", std::string(request[http::field::host])},
                 {"content_type", std::string(request[http::field::content_type])},
                 {"body", request.body()}};
    record_ << dump(line) << '\n';
    // Flushed per line so that a test reading the file with complete_lines sees each request as
    // soon as it is handled.
    record_.flush();
  }

  std::string padded(std::string body, bool scripted) const {
    if (scripted) body.append(options_.pad_reply, ' ');
    return body;
  }

  static Response plain(const Request& request, http::status status, std::string body) {
    Response response{status, request.version()};
    response.set(http::field::content_type, "text/plain");
    // These statuses carry no body on the wire.
    unsigned code = static_cast<unsigned>(status);
    // So a 404 keeps "models loading", while a 204 or 1xx status sends no body whatever is passed.
    if (code >= 200 && code != 204 && code != 304) response.body() = std::move(body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
  }

  static Response reply(const Request& request, http::status status, std::string body) {
    Response response = plain(request, status, std::move(body));
    response.set(http::field::content_type, "application/json");
    return response;
  }

  // The "method" member of a JSON-RPC body, or empty when there is none.
  static std::string rpc_method(const std::string& body) {
    // With allow_exceptions false, bad JSON parses to a discarded value, which is not an object.
    json request = json::parse(body, nullptr, false);
    if (!request.is_object()) return {};
    auto method = request.find("method");
    return method != request.end() && method->is_string() ? method->get<std::string>() : std::string();
  }

  json rpc(const std::string& body, bool scripted) {
    json request = json::parse(body, nullptr, false);
    // id stays null until a valid request supplies one, so parse errors, invalid requests and
    // requests without an id are answered with id null.
    json id = nullptr;
    auto answer = [&](json member, json value) {
      return json{{"jsonrpc", "2.0"}, {"id", id}, {std::move(member), std::move(value)}};
    };
    auto fault = [&](const RpcFault& f) { return answer("error", {{"code", f.code}, {"message", f.message}}); };
    if (request.is_discarded()) return fault({-32700, "Parse error"});
    if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
      return fault({-32600, "Invalid Request"});
    }
    if (request.contains("id")) id = request["id"];
    // The scripted error comes after validation, so malformed requests still get the standard
    // codes.
    if (scripted && options_.error_code) return fault({*options_.error_code, options_.error_message});
    const std::string method = request["method"];
    // A missing params becomes an empty object; params of another type reaches embed or rerank and
    // is rejected there as not an object.
    const json params = request.value("params", json::object());
    try {
      // embed and rerank throw RpcFault for bad params, and it becomes the error member here.
      if (method == "embed") return answer("result", embed(params));
      if (method == "rerank") return answer("result", rerank(params));
    } catch (const RpcFault& f) {
      return fault(f);
    }
    return fault({-32601, "Method not found: " + method});
  }

  static RpcFault invalid(const std::string& what) { return {-32602, "Invalid params: " + what}; }

  json embed(const json& params) const {
    if (!params.is_object()) throw invalid("expected an object");
    auto texts = params.find("texts");
    if (texts == params.end() || !texts->is_array()) throw invalid("texts must be an array of strings");
    auto quality = params.find("quality");
    // Rejects negatives and non-integers such as 1.0.
    if (quality == params.end() || !quality->is_number_unsigned()) throw invalid("quality must be an unsigned integer");
    std::size_t dimension = dimension_for_quality(quality->get<std::uint64_t>());
    json embeddings = json::array();
    for (const auto& text : *texts) {
      if (!text.is_string()) throw invalid("texts must be an array of strings");
      std::vector<float> v = embed_text(text.get<std::string>(), dimension);
      if (options_.int8) {
        Int8Vector q = quantize_int8(v);
        embeddings.push_back({{"scale", q.scale}, {"values", q.values}});
      } else {
        json values = json::array();
        for (float x : v) values.push_back(static_cast<double>(round_to_half(x)));
        embeddings.push_back({{"values", std::move(values)}});
      }
    }
    return {{"embeddings", std::move(embeddings)}, {"precision", options_.int8 ? "int8" : "fp16"}};
  }

  json rerank(const json& params) const {
    if (!params.is_object()) throw invalid("expected an object");
    auto query = params.find("query");
    if (query == params.end() || !query->is_string()) throw invalid("query must be a string");
    auto docs = params.find("docs");
    if (docs == params.end() || !docs->is_array()) throw invalid("docs must be an array");
    std::optional<std::uint64_t> top_k;
    if (auto k = params.find("top_k"); k != params.end() && !k->is_null()) {
      if (!k->is_number_unsigned()) throw invalid("top_k must be an unsigned integer");
      top_k = k->get<std::uint64_t>();
    }
    struct Scored {
      std::string id;
      float score;
    };
    std::vector<Scored> hits;
    for (const auto& doc : *docs) {
      if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string() || !doc.contains("text") ||
          !doc["text"].is_string()) {
        throw invalid("each doc needs a string id and text");
      }
      hits.push_back(
          {doc["id"].get<std::string>(), overlap_score(query->get<std::string>(), doc["text"].get<std::string>())});
    }
    // stable_sort keeps request order among equal scores, so ties come back in the order sent.
    std::stable_sort(hits.begin(), hits.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    // top_k 0 gives an empty list; a top_k above the doc count keeps them all.
    if (top_k && *top_k < hits.size()) hits.resize(*top_k);
    json result = json::array();
    for (const auto& h : hits) result.push_back({{"id", h.id}, {"score", h.score}});
    return result;
  }

  // As a reference, the Options passed in must outlive the Daemon, as serve's parameter does.
  const Options& options_;
  std::ofstream record_;
  std::uint64_t health_probes_ = 0;
  std::uint64_t posts_ = 0;
};

// The buffer lives across requests to keep bytes already read of the next one; the parser is
// rebuilt each time because a Beast parser reads a single message.
asio::awaitable<void> serve_connection(tcp::socket socket, Daemon& daemon, std::uint64_t delay_ms) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [read_error, _] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // Any read error, the peer closing or an over-limit body among them, ends the connection with
    // no reply.
    if (read_error) break;
    Request request = parser.release();
    auto [response, scripted] = daemon.handle(request);
    if (scripted && delay_ms > 0) {
      asio::steady_timer timer(stream.get_executor(), std::chrono::milliseconds(delay_ms));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // keep_alive was copied from the request by plain; without it the loop ends after this write.
    bool keep_alive = response.keep_alive();
    auto [write_error, __] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Daemon& daemon, std::uint64_t delay_ms) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // A cancelled accept ends the loop; other accept errors are skipped so that one failure does
    // not stop the server.
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    // The Daemon is serve's local, declared before io, so it outlives the context that runs these
    // coroutines.
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), daemon, delay_ms), asio::detached);
  }
}

}  // namespace

int serve(const Options& options) {
  Daemon daemon(options);
  // This is checked before binding so that a bad record path fails before "listening on" is
  // printed, which the launcher would report as a failed start.
  if (!daemon.record_ok()) {
    std::fprintf(stderr, "standin_embedderd: cannot open record file %s\n", options.record_path.c_str());
    return 1;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(options.host, std::to_string(options.port), tcp::resolver::passive);
    tcp::endpoint endpoint = endpoints.begin()->endpoint();
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standin_embedderd: cannot listen on %s:%u: %s\n", options.host.c_str(), options.port,
                 e.what());
    return 1;
  }
  tcp::endpoint bound = acceptor.local_endpoint();
  // IPv6 is bracketed so the printed address splits back at its last colon, as --listen parses it.
  std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  // With --listen port 0 this shows the port the system chose; the launcher reads this line.
  std::printf("listening on %s:%u\n", host.c_str(), bound.port());
  // stdout to a pipe is fully buffered; without the flush the launcher's fgets would wait.
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(acceptor, daemon, options.delay_ms), asio::detached);
  io.run();
  return 0;
}

}  // namespace standin
