#pragma once
// Proxy selection for outbound HTTP, from the process environment (Config::proxies).
//
// libcurl on its own ignores an upper-case HTTP_PROXY (a CGI safeguard); this server takes
// its settings from its own environment, so the choice is made here and handed to curl
// explicitly: for each variable the lower-case form wins, then the upper-case one.
#include <optional>
#include <string>
#include <string_view>

namespace kavo::http {

struct ProxySettings {
  std::string http{};      // http_proxy / HTTP_PROXY
  std::string https{};     // https_proxy / HTTPS_PROXY
  std::string all{};       // all_proxy / ALL_PROXY: for schemes without a proxy of their own
  std::string no_proxy{};  // no_proxy / NO_PROXY: hosts reached directly

  // The proxy for a request to `url`, or nothing for a direct connection. Only http and
  // https URLs are proxied. A URL that does not parse gets no proxy (the request itself
  // then fails with curl's own error).
  std::optional<std::string> proxy_for(std::string_view url) const;
};

// Whether `host` (a name or an IP literal, IPv6 with or without brackets) is exempted by a
// NO_PROXY list: entries separated by commas or blanks; "*" exempts every host; a name entry
// (a leading "." is ignored) matches the host itself and its subdomains, case-insensitively;
// an IP entry matches that address, or a network when written with a prefix length
// ("10.0.0.0/8", "fd00::/8").
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace kavo::http
