/*
 * Chooses the proxy for an outbound URL and decides NO_PROXY exemptions. proxy_for parses the URL
 * with libcurl's URL API, picks the scheme's own proxy or falls back to `all`, and only then asks
 * no_proxy_matches. no_proxy_matches splits the list into entries and hands each to entry_matches:
 * an IP host is compared with IP or network entries through parse_ip and same_prefix, and a name
 * host with name entries by a dot-bounded suffix.
 */
#include "http_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <curl/curl.h>

namespace kavo::http {
namespace {

std::string lower_case(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view strip_brackets(std::string_view s) {
  // "[::1]" gives "::1"; a lone "[" or any unbracketed text comes back unchanged.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// An IP address in network byte order; `bits` is 32 or 128.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
};

std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string s(strip_brackets(text));
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.bits = 32;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.bits = 128;
    return ip;
  }
  return std::nullopt;
}

bool same_prefix(const IpAddress& a, const IpAddress& b, int prefix) {
  for (int i = 0; i < prefix / 8; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  if (int rest = prefix % 8; rest != 0) {
    // Example: prefix 12 compares byte 0 whole, then byte 1 under mask 0xf0 (rest 4, 0xff << 4
    // trimmed to eight bits). Prefix 0 matches any pair, and a full 32 or 128 never reads past the
    // address.
    unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    if ((a.bytes[prefix / 8] & mask) != (b.bytes[prefix / 8] & mask)) return false;
  }
  return true;
}

bool entry_matches(std::string_view entry, std::string_view host, const std::optional<IpAddress>& host_ip) {
  if (host_ip) {
    std::string_view address = entry;
    // With no "/len" the prefix is the full width, so a bare IP entry matches only that exact
    // address.
    int prefix = host_ip->bits;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
      address = entry.substr(0, slash);
      std::string_view digits = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    }
    auto entry_ip = parse_ip(address);
    if (!entry_ip || entry_ip->bits != host_ip->bits || prefix < 0 || prefix > host_ip->bits) return false;
    return same_prefix(*entry_ip, *host_ip, prefix);
  }
  // ".example.com" and "example.com" both match "example.com" and "api.example.com" but not
  // "badexample.com", whose character before the suffix is not a dot. An IP host never gets here,
  // so name entries never exempt it.
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  std::string name = lower_case(entry);
  std::string h = lower_case(host);
  if (h.ends_with('.')) h.pop_back();
  if (h == name) return true;
  return h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.';
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  // curl_url_get allocates the text; the owner frees it with curl_free once it is copied.
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

}  // namespace

std::optional<std::string> ProxySettings::proxy_for(std::string_view url) const {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  auto host = url_part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  const std::string* proxy = nullptr;
  // A scheme without a proxy of its own uses `all`; any scheme other than these two leaves proxy
  // null.
  if (*scheme == "http")
    proxy = http.empty() ? &all : &http;
  else if (*scheme == "https")
    proxy = https.empty() ? &all : &https;
  if (proxy == nullptr || proxy->empty()) return std::nullopt;
  if (no_proxy_matches(no_proxy, *host)) return std::nullopt;
  return *proxy;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  host = strip_brackets(host);
  auto host_ip = parse_ip(host);
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    // Each comma, space or tab ends an entry, so "a, b" yields "a", an empty entry that is
    // skipped, and "b". After the last entry i may pass the end, which ends the loop.
    std::size_t end = no_proxy.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view entry = no_proxy.substr(i, end - i);
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry_matches(strip_brackets(entry), host, host_ip)) return true;
  }
  return false;
}

}  // namespace kavo::http
