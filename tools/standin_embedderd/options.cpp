/*
 * parse_options reads the arguments in one pass: --int8, --help and -h stand alone, and every
 * other flag takes the next argument as its value. It returns the filled Options, an empty error
 * for help (which main prints as usage with exit 0), or a message naming the first bad flag or
 * value. A repeated flag keeps its last value.
 */
#include "options.h"

#include <charconv>
#include <limits>

namespace standin {
namespace {

template <class T>
std::optional<T> parse_number(const std::string& text) {
  T value{};
  // The whole string must be consumed: "12x", "" and " 12" fail, as does an out-of-range value
  // such as port 65536.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Padding is held in memory: a gibibyte is far more than any test sends.
constexpr std::uint64_t kMaxPadding = std::uint64_t{1} << 30;

}  // namespace

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--int8") {
      o.int8 = true;
      continue;
    }
    if (flag == "--help" || flag == "-h") return std::unexpected(std::string());
    // An unknown flag in last place reports a missing value, not an unknown option.
    if (i + 1 >= args.size()) return std::unexpected("missing value for " + flag);
    const std::string& value = args[++i];
    auto bad = [&] { return std::unexpected("invalid value for " + flag + ": " + value); };
    if (flag == "--listen") {
      // The split is at the last colon so that IPv6 works: "[::1]:0" gives host "::1" and port 0.
      auto colon = value.rfind(':');
      if (colon == std::string::npos) return bad();
      auto port = parse_number<std::uint16_t>(value.substr(colon + 1));
      std::string host = value.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      if (!port || host.empty()) return bad();
      o.host = host;
      o.port = *port;
    } else if (flag == "--fail-health" || flag == "--loading-posts" || flag == "--delay-ms" || flag == "--pad-reply") {
      auto n = parse_number<std::uint64_t>(value);
      if (!n || (flag == "--pad-reply" && *n > kMaxPadding)) return bad();
      (flag == "--fail-health"     ? o.fail_health
       : flag == "--loading-posts" ? o.loading_posts
       : flag == "--delay-ms"      ? o.delay_ms
                                   : o.pad_reply) = *n;
    } else if (flag == "--fail-status" || flag == "--rpc-status") {
      auto n = parse_number<unsigned>(value);
      if (!n || *n < 200 || *n > 599) return bad();  // 1xx would leave a client waiting
      (flag == "--fail-status" ? o.fail_status : o.rpc_status.emplace()) = *n;
    } else if (flag == "--error-code") {
      auto n = parse_number<std::int64_t>(value);
      if (!n) return bad();
      o.error_code = *n;
    } else if (flag == "--error-message") {
      o.error_message = value;
    } else if (flag == "--rpc-body") {
      o.rpc_body = value;
    } else if (flag == "--record") {
      o.record_path = value;
    } else if (flag == "--only-method") {
      // An empty name would match every body without a method, since rpc_method returns empty for
      // those.
      if (value.empty()) return bad();
      o.only_method = value;
    } else {
      return std::unexpected("unknown option " + flag);
    }
  }
  return o;
}

}  // namespace standin
