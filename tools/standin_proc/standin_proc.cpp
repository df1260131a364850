#include "standin_proc.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace standin {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using nlohmann::json;
// With this token each co_await yields a tuple that starts with the error code instead of
// throwing, so every step below checks ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The value of the content-length header of a request head, 0 when there is none.
std::size_t content_length(const std::string& head) {
  // Lowercasing makes the header name match in any case, and the leading "\r\n" keeps the match at
  // the start of a header line. 17 is the length of "\r\ncontent-length:". strtoull skips the
  // space and stops at "\r", so "\r\nContent-Length: 42\r\n" gives 42, and a value that is not a
  // number gives 0.
  const std::string h = lower(head);
  const auto at = h.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(h.c_str() + at + 17, nullptr, 10);
}

// The reason phrase is "OK" only for 200. The content type is JSON even for a body like "no
// route", and content-length counts the bytes of the body.
std::string http_reply(unsigned status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} {}\r\ncontent-type: application/json\r\ncontent-length: {}\r\n\r\n{}", status,
                     status == 200 ? "OK" : "Status", body.size(), body);
}

std::string envelope(const json& id, std::string_view member, const std::string& value_text) {
  // value_text goes in verbatim, so it must already be JSON text; the doubled braces are fmt
  // escapes. With id 7, member "result" and text {} this gives
  // {"jsonrpc":"2.0","result":{},"id":7}.
  return fmt::format(R"({{"jsonrpc":"2.0","{}":{},"id":{}}})", member, value_text, id.dump());
}

std::string error_body(const json& id, std::int64_t code, const std::string& message,
                       const std::optional<json>& data = std::nullopt) {
  json error = {{"code", code}, {"message", message}};
  if (data) error["data"] = *data;
  return envelope(id, "error", error.dump());
}

}  // namespace

// The io_context and acceptor belong to the server thread, and every other field is shared with
// callers and guarded by mutex.
struct StandinProc::Impl {
  asio::io_context io;
  local::acceptor acceptor{io};
  std::thread thread;

  // mutable so that the const getters and wait_until can lock.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Mode> modes;
  std::vector<json> jobs;
  std::size_t connections = 0;
  std::vector<Request> requests;
  std::vector<json> logs;
  std::vector<std::int64_t> cancelled;

  // The lookup order is the method's own mode, then the mode set under "", then Normal. With ""
  // set to Close and "job.list" set to Normal, job.list is answered normally and job.status is
  // closed.
  Mode mode_for(const std::string& method) {
    std::lock_guard lock(mutex);
    if (auto it = modes.find(method); it != modes.end()) return it->second;
    if (auto it = modes.find(""); it != modes.end()) return it->second;
    return Normal{};
  }

  // The method's own answer: a reply body.
  std::string answer(const std::string& method, const json& params, const json& id) {
    // The lock is held for the whole answer, so the pointers that find_job returns into jobs stay
    // valid and set_jobs cannot swap the list midway.
    std::lock_guard lock(mutex);
    auto find_job = [&](const json& job_id) -> const json* {
      for (const auto& job : jobs) {
        if (job.contains("id") && job["id"] == job_id) return &job;
      }
      return nullptr;
    };
    const json no_params = json::object();
    // Params that are not an object count as an empty object, so the contains and value calls
    // below are well defined.
    const json& p = params.is_object() ? params : no_params;
    if (method == "job.list") {
      json list = json::array();
      const json* tag = nullptr;
      // A tag filter applies only when filter is an object with a tag. A job then matches when its
      // tags array holds an equal element, and total counts the jobs after filtering.
      if (p.contains("filter") && p["filter"].is_object() && p["filter"].contains("tag")) tag = &p["filter"]["tag"];
      for (const auto& job : jobs) {
        const bool tagged = tag != nullptr && job.contains("tags") && job["tags"].is_array() &&
                            std::ranges::find(job["tags"], *tag) != job["tags"].end();
        if (tag == nullptr || tagged) list.push_back(job);
      }
      const auto total = list.size();
      return envelope(id, "result", json{{"jobs", std::move(list)}, {"total", total}}.dump());
    }
    if (method == "job.status") {
      if (const json* job = find_job(p.value("id", json())); job != nullptr) return envelope(id, "result", job->dump());
      return error_body(id, -32000, "Job not found");
    }
    if (method == "job.cancel") {
      const json* job = find_job(p.value("id", json()));
      if (job != nullptr) cancelled.push_back((*job)["id"].get<std::int64_t>());
      return envelope(id, "result", json{{"ok", job != nullptr}}.dump());
    }
    if (method == "logs.insert") {
      logs.push_back(p);
      // logid is the count after the insert, so the first insert answers 1.
      return envelope(id, "result", json{{"logid", logs.size()}}.dump());
    }
    return error_body(id, -32601, "Method not found");
  }

  asio::awaitable<void> serve(local::socket socket) {
    {
      std::lock_guard lock(mutex);
      ++connections;
    }
    changed.notify_all();

    std::string buffer;
    auto [head_ec, head_len] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kTuple);
    if (head_ec) co_return;  // a probe, or a client that left early
    Request request;
    request.head = buffer.substr(0, head_len);
    const std::size_t want = content_length(request.head);
    // Only the missing body bytes are read. With a 100-byte head, content-length 30 and 110 bytes
    // already buffered, exactly 20 more are read.
    if (buffer.size() < head_len + want) {
      auto [body_ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                    asio::transfer_exactly(head_len + want - buffer.size()), kTuple);
      (void)n;
      if (body_ec) co_return;
    }
    // Bytes past head plus body that arrived in the same read are not recorded.
    request.body = buffer.substr(head_len, want);
    request.raw = buffer.substr(0, head_len + want);
    // With exceptions off, text that is not JSON yields a value that is no object, so method stays
    // empty.
    const json parsed = json::parse(request.body, nullptr, false);
    if (parsed.is_object()) {
      if (parsed.contains("method") && parsed["method"].is_string()) request.method = parsed["method"];
      request.params = parsed.value("params", json());
      request.id = parsed.value("id", json());
    }

    // requests only grows, so this index still finds the record when eof_after_reply is set later.
    std::size_t index;
    {
      std::lock_guard lock(mutex);
      index = requests.size();
      requests.push_back(request);
    }
    changed.notify_all();

    const Mode mode = mode_for(request.method);
    // Like the real manager, only POST /rpc is served, whatever the switches say.
    const std::string_view line = std::string_view(request.head).substr(0, request.head.find("\r\n"));
    // For "POST /rpc HTTP/1.1", after_method is 5 and rfind gives 9, so target is "/rpc".
    const std::size_t after_method = line.find(' ') + 1;
    const std::string_view target = line.substr(after_method, line.rfind(' ') - after_method);
    std::string reply;
    // The route is checked before the verb, so GET /other gets 404 and GET /rpc gets 405, and in
    // both cases the mode is ignored.
    if (target != "/rpc") {
      reply = http_reply(404, "no route");
    } else if (!line.starts_with("POST ")) {
      reply = http_reply(405, "");
    } else if (std::holds_alternative<Close>(mode)) {
      co_return;
    } else if (std::holds_alternative<Hang>(mode)) {
      // Hold the connection until the client gives up.
      char byte;
      // This read finishes only when the client sends a byte or leaves; its result is ignored.
      co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
      co_return;
    } else if (const auto* raw = std::get_if<Bytes>(&mode)) {
      co_await asio::async_write(socket, asio::buffer(raw->raw), kTuple);
      co_return;
    } else if (const auto* r = std::get_if<Reply>(&mode)) {
      reply = http_reply(r->status, r->body);
    } else if (const auto* e = std::get_if<RpcError>(&mode)) {
      reply = http_reply(200, error_body(request.id, e->code, e->message, e->data));
    } else if (const auto* res = std::get_if<Result>(&mode)) {
      reply = http_reply(200, envelope(request.id, "result", res->json));
    } else if (!parsed.is_object()) {
      reply = http_reply(200, error_body(nullptr, -32700, "Parse error"));
    } else {
      reply = http_reply(200, answer(request.method, request.params, request.id));
    }
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
    (void)written;
    if (write_ec) co_return;

    // The client is expected to end its side now; anything else it sends is ignored.
    char byte;
    // End-of-file here means the client shut down its side; another error or stray data leaves the
    // flag false.
    auto [eof_ec, got] = co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
    (void)got;
    if (eof_ec == asio::error::eof) {
      {
        std::lock_guard lock(mutex);
        requests[index].eof_after_reply = true;
      }
      changed.notify_all();
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // Ends when accepting fails, for example after the acceptor is closed.
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

StandinProc::StandinProc(std::string socket_path)
    : socket_path_(std::move(socket_path)), impl_(std::make_unique<Impl>()) {
  // A socket file left behind would make bind fail.
  std::remove(socket_path_.c_str());
  local::endpoint endpoint(socket_path_);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread starts last, after accept_loop is queued. It captures this, which is why the class
  // cannot be copied.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

StandinProc::~StandinProc() {
  // After stop, run returns without resuming any pending coroutines, and join waits for that
  // before the file is removed.
  impl_->io.stop();
  impl_->thread.join();
  std::remove(socket_path_.c_str());
}

void StandinProc::set_mode(Mode mode, const std::string& method) {
  std::lock_guard lock(impl_->mutex);
  impl_->modes[method] = std::move(mode);
}

void StandinProc::set_jobs(std::vector<json> jobs) {
  std::lock_guard lock(impl_->mutex);
  impl_->jobs = std::move(jobs);
}

std::size_t StandinProc::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::vector<StandinProc::Request> StandinProc::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<json> StandinProc::inserted_logs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->logs;
}

std::vector<std::int64_t> StandinProc::cancelled() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cancelled;
}

bool StandinProc::wait_until(const std::function<bool(std::size_t, const std::vector<Request>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked with the mutex held, on every wake-up. It therefore must not call
  // other members of this object, because std::mutex is not recursive. The result is false when
  // the timeout passes and the predicate still does not hold.
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->connections, impl_->requests); });
}

bool StandinProc::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  // Counts every recorded request, whether it got a reply or not.
  return wait_until([n](std::size_t, const std::vector<Request>& r) { return r.size() >= n; }, timeout);
}

}  // namespace standin
