/*
 * Builds the table of hostile requests and runs one row at a time. A HostileCase pairs a byte
 * script made of Pieces with the statuses expected in order, and says whether the connection must
 * survive. hostile_cases fills the table, using request_head, head_of_size and many_fields to land
 * exactly on a size or count limit and one step past it. run_hostile_case opens a TestConnection
 * and has send_pieces write the script on a second thread while the calling thread reads the
 * replies. It then either sends a follow-up GET /health on the same connection or checks that the
 * server closed it.
 */
#pragma once
// Hostile inputs for the front door, each sent on a connection of its own, with what the
// server must answer. Shared by the in-process robustness test and the process test, which
// also watches memory and descriptors while the table runs.
//
// Large inputs are described as repeated pieces and generated while sending, so that a
// 300 MB input costs no memory on the client side and stops as soon as the server closes.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_client.h"

namespace kavo::testing {

// A run of bytes sent `repeat` times back to back, so the input never exists whole in memory. For
// example, {field_60k, 5000} is 60,007 bytes × 5000 ≈ 300 MB. A repeat of 0, or empty bytes, sends
// nothing.
struct Piece {
  std::string bytes;
  std::size_t repeat = 1;
};

// An empty `statuses` means no reply at all is expected, as for the HTTP/2 preface row.
// `first_body` is compared only with reply 0, and only when it is non-empty.
struct HostileCase {
  std::string name;
  std::vector<Piece> input;
  std::vector<unsigned> statuses;  // the replies, in order
  bool keeps_connection = false;   // else the server closes it after the replies
  std::string first_body = {};     // when set: the first reply's body
};

// Writes the pieces until done or until the peer stops taking bytes (closed, or stalled
// for `stall`); returns how many bytes went out.
inline std::size_t send_pieces(int fd, const std::vector<Piece>& input,
                               std::chrono::milliseconds stall = std::chrono::seconds(10)) {
  // Counts bytes the kernel accepted, not bytes the server read. A caller compares the count with
  // the full input size to learn whether everything went out.
  std::size_t sent = 0;
  for (const Piece& piece : input) {
    for (std::size_t i = 0; i < piece.repeat; ++i) {
      std::string_view rest = piece.bytes;
      while (!rest.empty()) {
        // A poll time-out (0), a poll error (<0), POLLERR or POLLHUP ends the send with the
        // partial count. This is how a 300 MB script stops soon after the server closes or stops
        // reading.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0 || (p.revents & (POLLERR | POLLHUP))) return sent;
        // MSG_DONTWAIT keeps the send from blocking beyond the poll. MSG_NOSIGNAL turns a write to
        // a closed socket into an error return instead of SIGPIPE, which would end the test
        // process.
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          // EAGAIN (the buffer filled between poll and send) and EINTR go back to poll. Any other
          // error, such as EPIPE or ECONNRESET, ends the send.
          if (errno == EAGAIN || errno == EINTR) continue;
          return sent;
        }
        // A partial send moves the view forward, so the rest of this repeat goes out next.
        rest.remove_prefix(static_cast<std::size_t>(n));
        sent += static_cast<std::size_t>(n);
      }
    }
  }
  return sent;
}

// Each entry in `fields` must end in CRLF; the final "\r\n" closes the head. A Host field is
// always present, which many_fields counts on.
inline std::string request_head(std::string_view method, std::string_view target, std::string_view fields) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(fields) +
         "\r\n";
}

// A GET /health head of exactly `size` bytes, padded after `fields` by X-Pad fields of at
// most 60,000 bytes each.
inline std::string head_of_size(std::size_t size, std::string_view fields = "") {
  // Example with size 360,000 and no fields. The request line is 22 bytes. Five full X-Pad lines
  // of 60,009 bytes bring the head to 300,067, leaving 59,931. The last line gets 59,922 'p's, and
  // the closing CRLF makes exactly 360,000. The size must leave room for at least a 9-byte empty
  // X-Pad line, or the unsigned subtraction wraps. No Host field is added here.
  std::string head = "GET /health HTTP/1.1\r\n" + std::string(fields);
  const std::string name = "X-Pad: ";
  for (;;) {
    const std::size_t left = size - head.size() - 2;  // the final empty line
    if (left <= name.size() + 2 + 60'000) {
      head += name + std::string(left - name.size() - 2, 'p') + "\r\n";
      break;
    }
    head += name + std::string(60'000, 'p') + "\r\n";
  }
  return head + "\r\n";
}

// Produces count − 1 fields so that, with the Host line from request_head, a head has exactly
// `count` fields: 100 gives 200, 101 gives 431. In a trailer there is no Host, so many_fields(102)
// yields 101 trailer fields.
inline std::string many_fields(std::size_t count) {
  std::string fields;
  for (std::size_t i = 1; i < count; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";  // plus Host
  return fields;
}

inline std::vector<HostileCase> hostile_cases() {
  // This body is 42 bytes, so rpc_size below is "2a" and padded_rpc needs a size of at least 42.
  const std::string rpc_body = R"({"jsonrpc":"2.0","id":1,"method":"health"})";
  const std::string chunked_rpc =
      "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunked_health = "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk-size line needs the body length in hex, without a prefix.
  const std::string rpc_size = [&] {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", rpc_body.size());
    return std::string(size);
  }();
  // A complete single chunk. The trailer rows follow it with "0\r\n" and then their fields, so the
  // body itself is valid.
  const std::string rpc_chunk = rpc_size + "\r\n" + rpc_body + "\r\n";
  const std::string long_host = "Host: " + std::string(1000, 'h') + "\r\n";
  // 5 + 60,000 + 2 = 60,007 bytes. 5000 repeats make the "300 MB" trailers. Each field alone stays
  // under the single-field sizes the head accepts.
  const std::string field_60k = "X-T: " + std::string(60'000, 't') + "\r\n";
  // A full request placed as a body. A server that read the body as a new request would produce a
  // reply the row does not list.
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Sends both framings at once: a Transfer-Encoding plus a Content-Length that covers the
  // smuggled request exactly.
  auto post_with_coding = [&](std::string coding) {
    return "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: " + coding +
           "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
  };
  // Transfer-Encoding alone, so only the coding decides where the body ends.
  auto post_coding_only = [&](std::string coding) {
    return "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: " + coding +
           "\r\n\r\n" + smuggled;
  };
  // Pads with trailing spaces to exactly `size` bytes, which JSON allows. 2,097,152 bytes is 2 MiB
  // and gives 200; one byte more gives 413.
  auto padded_rpc = [&](std::size_t size) { return rpc_body + std::string(size - rpc_body.size(), ' '); };
  // Splits `size` into whole MiB pieces plus a remainder. 8,388,609 gives eight 1 MiB pieces and a
  // 1-byte piece. 8,388,608 gives an empty remainder, which sends nothing.
  auto unread_body = [](std::size_t size) {
    return std::vector<Piece>{
        {"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"},
        {std::string(1 << 20, 'b'), size >> 20},
        {std::string(size & ((1 << 20) - 1), 'b')}};
  };
  // The chunked rows that reach the /rpc route expect this prefix followed by the body reader's
  // message as the reply body.
  const std::string buffer_error = "Failed to buffer the request body: ";

  // Rows worked through: "chunked body over 2097152 bytes" announces 0x200001 = 2,097,153 bytes,
  // sends 2 MiB plus one space, and expects 413. The chunk-size line rows are 2 + 3 + filler + 2
  // bytes, so the filler of 4096 − 2 − 5 makes exactly 4096. "target of 65534 bytes" is "/" plus
  // 65,533 characters.
  std::vector<HostileCase> cases = {
      // Fields of any size the head allows.
      {"field value of 65533 bytes",
       {{request_head("GET", "/health", "X: " + std::string(65'533, 'a') + "\r\n")}},
       {200},
       true},
      {"field value of 65534 bytes",
       {{request_head("GET", "/health", "X: " + std::string(65'534, 'a') + "\r\n")}},
       {200},
       true},
      {"field value of 300000 bytes",
       {{request_head("GET", "/health", "X: " + std::string(300'000, 'a') + "\r\n")}},
       {200},
       true},
      {"field name of 65534 bytes",
       {{request_head("GET", "/health", std::string(65'534, 'n') + ": v\r\n")}},
       {200},
       true},
      {"trailer field of 65534 bytes",
       {{chunked_health + "0\r\nX-T: " + std::string(65'534, 't') + "\r\n\r\n"}},
       {200},
       true},
      {"head of 360 KB", {{head_of_size(360'000)}}, {200}, true},
      {"head of exactly 417792 bytes", {{head_of_size(417'792)}}, {200}, true},
      {"head of 417793 bytes", {{head_of_size(417'793)}}, {431}, false},
      {"head of exactly 417792 bytes after a long Host line", {{head_of_size(417'792, long_host)}}, {200}, true},
      {"head of 417793 bytes after a long Host line", {{head_of_size(417'793, long_host)}}, {431}, false},
      {"100 fields", {{request_head("GET", "/health", many_fields(100))}}, {200}, true},
      {"101 fields", {{request_head("GET", "/health", many_fields(101))}}, {431}, false},
      {"target of 65534 bytes", {{request_head("GET", "/" + std::string(65'533, 'a'), "")}}, {404}, true},
      {"target of 65535 bytes", {{request_head("GET", "/" + std::string(65'534, 'a'), "")}}, {414}, false},

      // Trailers and chunk extensions are bounded.
      {"300 MB trailer on POST /rpc",
       {{chunked_rpc + rpc_chunk + "0\r\n"}, {field_60k, 5000}, {"\r\n"}},
       {400},
       false,
       buffer_error + "trailer section too large"},
      {"300 MB trailer on GET /health", {{chunked_health + "0\r\n"}, {field_60k, 5000}, {"\r\n"}}, {200}, false},
      {"101 trailer fields on POST /rpc",
       {{chunked_rpc + rpc_chunk + "0\r\n" + many_fields(102) + "\r\n"}},
       {400},
       false,
       buffer_error + "too many trailer fields"},
      {"101 trailer fields on GET /health", {{chunked_health + "0\r\n" + many_fields(102) + "\r\n"}}, {200}, false},
      {"trailer of 100 fields", {{chunked_health + "0\r\n" + many_fields(101) + "\r\n"}}, {200}, true},
      {"300 MB chunk extension on POST /rpc",
       {{chunked_rpc + "1;ext="}, {std::string(1 << 20, 'e'), 300}, {"\r\n{\r\n0\r\n\r\n"}},
       {400},
       false,
       buffer_error + "chunk header too long"},
      {"300 MB chunk extension on GET /health",
       {{chunked_health + "1;ext="}, {std::string(1 << 20, 'e'), 300}},
       {200},
       false},
      {"chunk-size line of 4096 bytes",
       {{chunked_rpc + rpc_size + ";x=" + std::string(4096 - rpc_size.size() - 5, 'e') + "\r\n" + rpc_body +
         "\r\n0\r\n\r\n"}},
       {200},
       true},
      {"chunk-size line of 4097 bytes",
       {{chunked_rpc + rpc_size + ";x=" + std::string(4097 - rpc_size.size() - 5, 'e') + "\r\n" + rpc_body +
         "\r\n0\r\n\r\n"}},
       {400},
       false,
       buffer_error + "chunk header too long"},

      // No request smuggling: the body is never read as a request.
      {"Transfer-Encoding gzip with a request as body", {{post_coding_only("gzip")}}, {501}, false},
      {"Transfer-Encoding xchunked", {{post_coding_only("xchunked")}}, {501}, false},
      {"Transfer-Encoding chunked, gzip", {{post_coding_only("chunked, gzip")}}, {501}, false},
      {"Transfer-Encoding gzip, chunked", {{post_coding_only("gzip, chunked")}}, {501}, false},
      {"Transfer-Encoding chunked twice in two fields",
       {{"POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled}},
       {501},
       false},
      {"Transfer-Encoding chunked, chunked", {{post_coding_only("chunked, chunked")}}, {400}, false},
      {"Transfer-Encoding empty list", {{post_coding_only(" , ")}}, {400}, false},
      {"Transfer-Encoding then Content-Length", {{post_with_coding("gzip")}}, {400}, false},
      {"Content-Length then Transfer-Encoding",
       {{"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
         "\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled}},
       {400},
       false},
      {"two different Content-Lengths",
       {{"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\nContent-Length: " +
         std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled}},
       {400},
       false},

      // Body limits.
      {"body of 2097152 bytes", {{post("/rpc", padded_rpc(2'097'152))}}, {200}, true},
      {"body of 2097153 bytes",
       {{post("/rpc", padded_rpc(2'097'153))}},
       {413},
       true,
       buffer_error + "length limit exceeded"},
      {"chunked body over 2097152 bytes",
       {{chunked_rpc + "200001\r\n"}, {std::string(1 << 20, ' '), 2}, {" \r\n0\r\n\r\n"}},
       {413},
       false},
      {"unread body of 8388608 bytes", unread_body(8'388'608), {200}, true},
      {"unread body of 8388609 bytes", unread_body(8'388'609), {200}, false},
      {"seven unread replies, then a discarded 8 MiB body",
       [&] {
         // Seven pipelined GETs whose replies are left unread, then a GET carrying an 8 MiB body,
         // so eight 200 replies are expected.
         std::vector<Piece> input{{get("/openrpc.json"), 7}};
         auto body = unread_body(8'388'608);
         input.insert(input.end(), body.begin(), body.end());
         return input;
       }(),
       {200, 200, 200, 200, 200, 200, 200, 200},
       true},
      {"415 before a 100000-byte body", {{post("/rpc", std::string(100'000, '{'), "text/plain")}}, {415}, true},

      // Other protocols and malformed heads.
      {"HTTP/2 preface", {{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}}, {}, false},
      {"h2c upgrade",
       {{request_head(
           "GET", "/health",
           "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n")}},
       {200},
       true},
      {"malformed header line", {{"GET /health HTTP/1.1\r\nBad Header\r\n\r\n"}}, {400}, false},
      {"bare line feeds", {{"GET /health HTTP/1.1\nHost: x\n\n"}}, {400}, false},
      {"NUL in a field value", {{request_head("GET", "/health", std::string("X: a\0b\r\n", 8))}}, {400}, false},
      {"bad chunk size", {{chunked_rpc + "zz\r\n"}}, {400}, false},
  };
  return cases;
}

// Sends one case on a fresh connection and checks the replies; the connection is then
// closed by the server, or, when kept, still serves GET /health.
inline void run_hostile_case(const std::string& socket_path, const HostileCase& tc) {
  // Prefixes every failure below with the row's name.
  SCOPED_TRACE(tc.name);
  TestConnection c(socket_path);
  // Writing on its own thread lets replies be read while a large input is still going out. For
  // rows where the server closes early, send_pieces returns once the peer stops taking bytes, so
  // the join does not wait for all 300 MB.
  std::thread sender([&] { send_pieces(c.native_handle(), tc.input); });
  for (std::size_t i = 0; i < tc.statuses.size(); ++i) {
    auto res = c.try_read();
    // Once a reply is missing, the later statuses are not checked.
    if (!res) {
      ADD_FAILURE() << "reply " << i << " missing";
      break;
    }
    EXPECT_EQ(res->result_int(), tc.statuses[i]) << "reply " << i;
    if (i == 0 && !tc.first_body.empty()) {
      EXPECT_EQ(res->body(), tc.first_body);
    }
  }
  // Joined before the follow-up request, so no remaining piece of the script can interleave with
  // that GET /health.
  sender.join();
  if (tc.keeps_connection) {
    auto res = c.try_roundtrip(get("/health"));
    EXPECT_TRUE(res && res->result_int() == 200) << "the connection was not kept";
  } else {
    EXPECT_TRUE(c.closed_by_peer()) << "the connection was not closed";
  }
}

}  // namespace kavo::testing
