/*
 * Runs a Runtime with worker threads and binds a Unix-socket acceptor to rpc.sock inside a
 * temporary directory. An accept-loop coroutine hands each accepted socket, with the shared
 * router, to server::serve_connection. Tests connect through path(). The destructor posts the
 * acceptor close onto its executor, which ends the pending accept, then shuts the runtime down.
 */
#pragma once
// Serves a router on a Unix socket in a temporary directory, inside the test process.
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime.h"
#include "server/http_connection.h"
#include "test_files.h"

namespace kavo::testing {

class InProcessServer {
 public:
  explicit InProcessServer(std::shared_ptr<const server::Router> router, std::size_t workers = 2)
      : runtime_(workers), acceptor_(runtime_.workers()) {
    path_ = (dir_ / "rpc.sock").string();
    acceptor_.open(asio::local::stream_protocol());
    acceptor_.bind(asio::local::stream_protocol::endpoint(path_));
    acceptor_.listen();
    asio::co_spawn(runtime_.workers(), accept(std::move(router)), asio::detached);
  }

  ~InProcessServer() {
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    runtime_.shutdown();
  }

  const std::string& path() const { return path_; }

 private:
  asio::awaitable<void> accept(std::shared_ptr<const server::Router> router) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      // Any accept error ends the loop, including the one caused by the destructor's close.
      if (ec) co_return;
      asio::co_spawn(runtime_.workers(), server::serve_connection(std::move(socket), router), asio::detached);
    }
  }

  // Must stay declared before acceptor_, which is built from runtime_.workers().
  Runtime runtime_;
  asio::local::stream_protocol::acceptor acceptor_;
  TempDir dir_{"kavo-http"};
  std::string path_;
};

}  // namespace kavo::testing
