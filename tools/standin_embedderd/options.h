#pragma once
// Command line of the stand-in embedder daemon.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8092;  // 0 picks a free port; the bound one is printed
  // Health switches: the first `fail_health` probes are answered with `fail_status`.
  std::uint64_t fail_health = 0;
  unsigned fail_status = 503;
  // The first `loading_posts` POSTs are answered 404, as while models load.
  std::uint64_t loading_posts = 0;
  std::uint64_t delay_ms = 0;  // wait this long before every reply
  bool int8 = false;           // embed replies in the int8 form instead of fp16
  // Answer every JSON-RPC call with this error object instead of a result.
  std::optional<std::int64_t> error_code;
  std::string error_message = "stand-in failure";
  // Answer every POST /rpc with exactly this status and/or body.
  std::optional<unsigned> rpc_status;
  std::optional<std::string> rpc_body;
  // Append this many spaces to every /rpc reply body (the JSON stays the same), to send
  // replies larger than any request warrants.
  std::uint64_t pad_reply = 0;
  std::string record_path;  // append one JSON line per request here
  // Apply the reply switches (loading posts, delay, error, raw status and body) only to
  // POSTs of this JSON-RPC method; every other request is answered normally at once.
  std::optional<std::string> only_method;
};

inline constexpr const char* kUsage =
    "usage: standin_embedderd [--listen HOST:PORT] [--fail-health N] [--fail-status CODE]\n"
    "                         [--loading-posts N] [--delay-ms MS] [--int8]\n"
    "                         [--error-code N] [--error-message TEXT]\n"
    "                         [--rpc-status CODE] [--rpc-body TEXT] [--record FILE]\n"
    "                         [--only-method NAME] [--pad-reply BYTES]\n"
    "A stand-in for kavo_embedderd, for development and tests only.\n";

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args);

}  // namespace standin
