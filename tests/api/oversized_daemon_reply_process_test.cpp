// A daemon reply larger than the request warrants, as a client of the real server sees it: a
// JSON-RPC error naming the limit, and a server that goes on serving.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

#include "embedderd_client.h"
#include "json_rpc.h"
#include "kavo_server.h"
#include "launcher.h"
#include "test_files.h"

namespace kavo::testing {
namespace {

using nlohmann::json;

TEST(OversizedDaemonReply, FailsTheCallWithTheLimitAndTheServerServesOn) {
  TempDir root("kavo-oversized");
  // 64 MiB of padding after each embed reply: read whole, it would be accepted as valid JSON.
  standin::DaemonProcess daemon({"--pad-reply", std::to_string(64 << 20), "--only-method", "embed"});
  const std::string home = (root / "home").string();
  KavoServer server(server_env(home, daemon.url(), (root / "proc.sock").string()), root.path());
  auto connection = server.connect_when_ready();
  ASSERT_TRUE(connection) << server.stderr_text();

  const std::string too_large = "embedderd embed failed: error sending request for url (" + daemon.url() +
                                "/rpc): the reply body is larger than ";
  auto expect_too_large = [&](const json& reply, std::size_t texts, const char* what) {
    const std::string limit = std::to_string(embedderd_client::embed_reply_limit(texts, 384));
    EXPECT_EQ(reply.value("error", json()), json({{"code", -32000}, {"message", too_large + limit + " bytes"}}))
        << what << ": " << reply.dump();
  };
  for (int i = 0; i < 3; ++i) {
    expect_too_large(rpc_reply(*connection, "embed", json{{"texts", {"alpha"}}, {"quality", 2}}), 1, "embed");
  }
  expect_too_large(rpc_reply(*connection, "embed", json{{"texts", {"alpha", "beta", "gamma"}}, {"quality", 1}}), 3,
                   "embed of three");

  ASSERT_TRUE(rpc_reply(*connection, "namespace.create", json{{"name", "docs"}, {"quality", 1}}).contains("result"));
  const json docs = json::array({{{"id", "d1"}, {"text", "first"}}, {{"id", "d2"}, {"text", "second"}}});
  expect_too_large(rpc_reply(*connection, "index.add", json{{"docs", docs}, {"namespace", "docs"}}), 2, "index.add");
  // Nothing was stored, and the server still answers.
  json stats = rpc_reply(*connection, "stats", json{{"namespace", "docs"}});
  EXPECT_TRUE(stats.contains("result")) << stats.dump();
  EXPECT_EQ(connection->roundtrip(get("/health")).result_int(), 200u);

  connection.reset();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderr_text();
}

}  // namespace
}  // namespace kavo::testing
