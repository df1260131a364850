/*
 * Checks proxy selection without any network traffic: no_proxy_matches against a list of exempt
 * names and networks, ProxySettings::proxy_for choosing a proxy URL per request URL, and
 * Config::from_environment reading the proxy variables in both spellings.
 */
#include "http_proxy.h"

#include <gtest/gtest.h>

#include "process_config.h"
#include "scoped_env.h"

namespace kavo::http {
namespace {

struct NoProxyCase {
  const char* list;
  const char* host;
  bool exempt;
};

TEST(NoProxy, MatchesNamesAddressesAndNetworks) {
  const NoProxyCase cases[] = {
      {"", "example.com", false},
      {"*", "anything.at.all", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.net", false},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"example.com", "example.com.", true},
      {"foo.net, example.com", "example.com", true},
      {"foo.net example.com", "example.com", true},
      {"foo.net,,", "example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"192.168.1.0/23", "192.168.0.200", true},
      {"192.168.1.0/33", "192.168.1.1", false},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "[fd12::1]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"127.0.0.1", "localhost", false},
      {"localhost", "127.0.0.1", false},
      {"10.0.0.0/8", "10.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.exempt) << "NO_PROXY=" << c.list << " host=" << c.host;
  }
}

struct ProxyForCase {
  ProxySettings settings;
  const char* url;
  std::optional<std::string> proxy;
};

TEST(ProxyFor, ChoosesBySchemeFallsBackToAllAndHonoursNoProxy) {
  // A scheme's own proxy wins over .all, .all serves both http and https, and no proxy is given
  // for other schemes, for URLs without a scheme, or for hosts that no_proxy exempts, which it
  // checks against the host without its port.
  const ProxyForCase cases[] = {
      {{.http = "http://p:1"}, "http://h:8092/rpc", "http://p:1"},
      {{.http = "http://p:1"}, "https://h/rpc", std::nullopt},
      {{.https = "http://s:1"}, "https://h/rpc", "http://s:1"},
      {{.https = "http://s:1"}, "http://h/rpc", std::nullopt},
      {{.all = "socks5://a:1"}, "http://h/rpc", "socks5://a:1"},
      {{.all = "socks5://a:1"}, "https://h/rpc", "socks5://a:1"},
      {{.http = "http://p:1", .all = "socks5://a:1"}, "http://h/rpc", "http://p:1"},
      {{.http = "http://p:1", .no_proxy = "h"}, "http://h:8092/rpc", std::nullopt},
      {{.http = "http://p:1", .no_proxy = "other"}, "http://h:8092/rpc", "http://p:1"},
      {{.http = "http://p:1", .no_proxy = "127.0.0.0/8"}, "http://127.0.0.1:8092/health", std::nullopt},
      {{.http = "http://p:1", .all = "http://a:1"}, "ftp://h/file", std::nullopt},
      {{.http = "http://p:1"}, "", std::nullopt},
      {{.http = "http://p:1"}, "/health", std::nullopt},
      {{}, "http://h/rpc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.settings.proxy_for(c.url), c.proxy) << c.url;
  }
}

TEST(ProxySettingsFromEnvironment, LowerCaseWinsAndUpperCaseHttpProxyIsRead) {
  testing::ScopedEnv env;
  // Clearing every spelling first keeps proxy variables from the surrounding environment out of
  // the result.
  env.clear_proxies();
  env.set("HTTP_PROXY", "http://upper:1");
  env.set("https_proxy", "http://lower-s:1");
  env.set("HTTPS_PROXY", "http://upper-s:1");
  env.set("all_proxy", "");
  env.set("ALL_PROXY", "http://upper-all:1");
  env.set("NO_PROXY", "local.test");
  ProxySettings s = kavo::Config::from_environment().proxies;
  EXPECT_EQ(s.http, "http://upper:1");
  EXPECT_EQ(s.https, "http://lower-s:1");
  EXPECT_EQ(s.all, "http://upper-all:1");  // an empty lower-case value counts as unset
  EXPECT_EQ(s.no_proxy, "local.test");

  // Once set, the lower-case http_proxy takes precedence over the upper-case HTTP_PROXY set above.
  env.set("http_proxy", "http://lower:1");
  EXPECT_EQ(kavo::Config::from_environment().proxies.http, "http://lower:1");
}

}  // namespace
}  // namespace kavo::http
