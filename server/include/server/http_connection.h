#pragma once
// One accepted connection: HTTP/1.1 with keep-alive, requests served one after another.
//
// Limits: a request head of at most kMaxHeadBytes counted over the whole head (request
// line and the final empty line included) and kMaxHeaderFields fields (else 431), a
// target of at most kMaxTargetBytes (else 414), a malformed head is 400, a transfer
// coding other than "chunked" is 501; each of these is answered with an empty body and
// the connection is closed. A chunked body's trailer section has the head's limits and a
// chunk-size line is at most kMaxChunkLine bytes. A connection that opens with the
// HTTP/2 preface is closed without a reply. An idle connection is never timed out.
//
// Memory: a connection holds its read buffer (8 KiB, more only while a large head, a
// chunk-size line or a trailer section is pending, and back to 8 KiB after it), the head
// of the request being served, the body a route collects (bounded by the route) and the
// reply being written. Bodies no route reads are dropped as they arrive.
//
// Nothing a request does ends more than its own connection: every failure, thrown or
// returned, ends the task with the debug line "Unix socket connection error: {what}".
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "server/router.h"

namespace kavo::server {

inline constexpr std::size_t kMaxHeadBytes = 417'792;
inline constexpr std::size_t kMaxHeaderFields = 100;
inline constexpr std::size_t kMaxTargetBytes = 65'534;
// A chunk-size line with its extensions and its CRLF.
inline constexpr std::size_t kMaxChunkLine = 4096;
// A body no route reads is discarded up to this size to keep the connection usable;
// a larger one (or one announced with Expect: 100-continue) closes the connection instead.
inline constexpr std::size_t kMaxDiscardedBody = 8 << 20;

// Serves the connection until the peer closes it or it fails; logs a failure at debug level.
boost::asio::awaitable<void> serve_connection(boost::asio::local::stream_protocol::socket socket,
                                              std::shared_ptr<const Router> router);

}  // namespace kavo::server
