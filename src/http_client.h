#pragma once
// A small outbound HTTP/1.1 client on libcurl for the server's coroutines.
//
// One `HttpClient` owns a curl multi handle (and with it a pool of kept-alive connections)
// driven by a thread of its own ("kavo-http"), so an awaiting coroutine never blocks an I/O
// worker and never ties up the blocking pool while a peer is slow. Requests may be sent from any
// thread; each completes on the executor of the coroutine that sent it. Terminal
// cancellation of the awaiting operation drops the transfer.
//
// Only http and https URLs are accepted (redirects are not followed). The proxy of each
// request comes from the settings given at construction (see http_proxy.h).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_proxy.h"

namespace kavo::http {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::string body;          // sent for POST
  std::string content_type;  // the Content-Type header of a POST, when not empty
  // Overrides the client's whole-request time-out when not zero.
  std::chrono::milliseconds timeout{0};
  // Asked once the final response head has arrived; false ends the transfer there, without
  // reading the body. Unset: the body is always read.
  std::function<bool(int status)> wants_body;
  // The largest body read; a longer one ends the transfer as a failure, so a peer cannot fill
  // memory. Callers that expect more say how much.
  std::size_t body_limit = kDefaultBodyLimit;

  static constexpr std::size_t kDefaultBodyLimit = 16 * 1024 * 1024;
};

struct Response {
  int status = 0;
  std::string reason;  // the reason phrase of the status line, possibly empty
  std::string body;
  bool body_read = true;
};

// A transport failure: nothing usable came back (connect, send, time-out, malformed URL, a
// body beyond the request's limit, ...).
struct Error {
  std::string message;  // "error sending request for url ({url}): {curl's text}"
};

using Result = std::expected<Response, Error>;

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  struct Settings {
    std::chrono::milliseconds timeout{120'000};        // whole request
    std::chrono::milliseconds connect_timeout{5'000};  // connection set-up
    ProxySettings proxy;
  };

  // Fails only when curl or the driver thread cannot be set up.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(Settings settings);

  // Pending transfers complete with an error; the driver thread is joined.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  template <class Token>
  auto async_send(Request request, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result)>(
        [self = shared_from_this()](auto handler, Request request) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
          auto complete = [handler = std::move(handler), work](Result result) mutable {
            boost::asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
              boost::asio::get_associated_cancellation_slot(handler).clear();
              std::move(handler)(std::move(result));
            });
          };
          // The slot is armed before the transfer can complete: once submitted, the completion
          // may run on another thread and resume (or end) the awaiting coroutine at once.
          const std::uint64_t id = self->reserve_id();
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<HttpClient>(self), id](boost::asio::cancellation_type type) {
              if ((type & boost::asio::cancellation_type::terminal) == boost::asio::cancellation_type::none) return;
              if (auto client = weak.lock()) client->cancel(id);
            });
          }
          self->submit(id, std::move(request), std::move(complete));
        },
        token, std::move(request));
  }

  boost::asio::awaitable<Result> send(Request request) {
    co_return co_await async_send(std::move(request), boost::asio::use_awaitable);
  }

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);

  using Completion = std::move_only_function<void(Result)>;
  // An id for a transfer about to be submitted; a cancel before the submission is kept.
  std::uint64_t reserve_id();
  void submit(std::uint64_t id, Request request, Completion complete);
  void cancel(std::uint64_t id);

  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::http
