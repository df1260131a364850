#include "embedderd_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "async_test.h"
#include "env_guard.h"
#include "standin_process.h"

namespace kavo {
namespace {

using kavo::testing::ClosedPort;
using kavo::testing::EnvGuard;
using kavo::testing::run_sync;
using kavo::testing::StandinEmbedderd;
using kavo::testing::TempFile;
using nlohmann::json;

EmbedderdClient make_client(const std::string& base_url) {
  auto client = EmbedderdClient::create(base_url);
  if (!client) throw std::runtime_error(client.error());
  return std::move(*client);
}

bool probe(const EmbedderdClient& client) { return run_sync(client.health()); }

TEST(EmbedderdClientCreate, StripsEveryTrailingSlashBeforeAddingThePaths) {
  struct Case {
    const char* base;
    const char* rpc;
    const char* health;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8092", "http://127.0.0.1:8092/rpc", "http://127.0.0.1:8092/health"},
      {"http://127.0.0.1:8092///", "http://127.0.0.1:8092/rpc", "http://127.0.0.1:8092/health"},
      {"http://h/base/", "http://h/base/rpc", "http://h/base/health"},
      {"///", "/rpc", "/health"},
      {"", "/rpc", "/health"},
      {"not a url", "not a url/rpc", "not a url/health"},
  };
  for (const auto& c : cases) {
    EmbedderdClient client = make_client(c.base);
    EXPECT_EQ(client.rpc_url(), c.rpc) << c.base;
    EXPECT_EQ(client.health_url(), c.health) << c.base;
  }
}

TEST(EmbedderdClientHealth, TrueOnlyFor2xxAndFollowsTheFailingProbeSwitch) {
  StandinEmbedderd daemon({"--fail-health", "2", "--fail-status", "503"});
  EmbedderdClient client = make_client(daemon.url() + "/");
  EXPECT_FALSE(probe(client));
  EXPECT_FALSE(probe(client));
  EXPECT_TRUE(probe(client));
  EXPECT_TRUE(probe(client));
}

TEST(EmbedderdClientHealth, NonSuccessStatusesCountAsDown) {
  for (const char* status : {"404", "500", "302"}) {
    StandinEmbedderd daemon({"--fail-health", "1", "--fail-status", status});
    EXPECT_FALSE(probe(make_client(daemon.url()))) << status;
  }
  StandinEmbedderd accepted({"--fail-health", "1", "--fail-status", "204"});
  EXPECT_TRUE(probe(make_client(accepted.url())));
}

TEST(EmbedderdClientHealth, UnreachableOrInvalidAddressesCountAsDown) {
  ClosedPort closed;
  for (const std::string& base : {closed.url(), std::string(""), std::string("///"), std::string("ftp://127.0.0.1"),
                                 std::string("not a url")}) {
    EXPECT_FALSE(probe(make_client(base))) << base;
  }
}

TEST(EmbedderdClientHealth, GivesUpAfterThreeSeconds) {
  StandinEmbedderd slow({"--delay-ms", "3600"});
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe(make_client(slow.url())));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
}

TEST(EmbedderdClientHealth, UpperCaseHttpProxyIsHonouredWithNoProxyApplied) {
  TempFile record("health_proxy");
  StandinEmbedderd proxy({"--record", record.path()});
  ClosedPort origin;  // only the proxy can answer for it
  EnvGuard env;
  env.clear_proxies();
  env.set("HTTP_PROXY", proxy.url());
  EXPECT_TRUE(probe(make_client(origin.url())));
  auto lines = record.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["target"], origin.url() + "/health");

  env.set("NO_PROXY", "localhost,127.0.0.1");
  EXPECT_FALSE(probe(make_client(origin.url())));
  EXPECT_EQ(record.lines().size(), 1u);
}

}  // namespace
}  // namespace kavo
