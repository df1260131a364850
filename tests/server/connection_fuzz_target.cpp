// Fuzz entry of the front door: the bytes are what a client sends on one connection, served
// by the real connection task (serve_connection) over a socket pair on a one-thread context.
// Whatever the bytes, the task must end on its own once the client has sent everything
// and stopped, without a fault, and its output must be whole replies, nothing after one
// that closes the connection. A broken invariant aborts, which the fuzzer and the corpus
// replay test both report.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http_connection.h"
#include "server/json_body.h"
#include "server/router.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::local::stream_protocol::socket;
using kavo::server::Reply;
using kavo::server::RequestBody;
using kavo::server::RequestHead;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

void check(bool ok) {
  if (!ok) std::abort();
}

// Routes that read their body by the JSON rules, by a small limit, or not at all.
std::shared_ptr<const kavo::server::Router> fuzz_router() {
  auto router = std::make_shared<kavo::server::Router>();
  router->add(http::verb::post, "/rpc", [](const RequestHead& head, RequestBody& body) -> asio::awaitable<Reply> {
    auto text = co_await kavo::server::read_json_body(head, body);
    if (!text) co_return std::move(text.error());
    co_return Reply::owned(http::status::ok, "text/plain", std::to_string(text->size()));
  });
  router->add(http::verb::post, "/echo", [](const RequestHead&, RequestBody& body) -> asio::awaitable<Reply> {
    auto text = co_await body.read(16);
    if (!text) co_return Reply::owned(http::status::payload_too_large, "text/plain", text.error().message);
    co_return Reply::owned(http::status::ok, "text/plain", *text);
  });
  // An empty body, so that the replies to HEAD and GET read alike.
  router->add(http::verb::get, "/health", [](const RequestHead&, RequestBody&) -> asio::awaitable<Reply> {
    co_return Reply::fixed(http::status::ok, "application/json", "");
  });
  return router;
}

asio::awaitable<void> send_input(Socket& socket, std::string_view input) {
  co_await asio::async_write(socket, asio::buffer(input.data(), input.size()), kNoThrow);
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

asio::awaitable<void> read_output(Socket& socket, std::string& output) {
  char chunk[16384];
  for (;;) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
    output.append(chunk, got);
    if (ec) co_return;
  }
}

// The output is a sequence of whole replies, and nothing follows one that closes the
// connection. (No GET route has a body, so a reply to HEAD reads like any other.)
void check_output(std::string_view output) {
  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(output.size()), asio::buffer(output.data(), output.size())));
  while (buffer.size() > 0) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    boost::system::error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    check(!ec && parser.is_done());
    if (!parser.get().keep_alive() && parser.get().result_int() / 100 != 1) check(buffer.size() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto router = fuzz_router();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  asio::io_context io(1);
  Socket server(io);
  Socket peer(io);
  asio::local::connect_pair(server, peer);
  std::string output;
  asio::co_spawn(io, kavo::server::serve_connection(std::move(server), router), asio::detached);
  asio::co_spawn(io, send_input(peer, input), asio::detached);
  asio::co_spawn(io, read_output(peer, output), asio::detached);
  io.run();  // returns once the connection task has ended and the peer has read everything
  check_output(output);
  return 0;
}
