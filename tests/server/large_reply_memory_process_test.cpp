// Memory after a large reply, as the real server's resident size shows it: what building the
// reply took passes, and the allocator does not keep it for the rest of the process's life.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "json_rpc.h"
#include "kavo_server.h"
#include "launcher.h"
#include "test_files.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(LargeReplyMemory, ResidentSizeFallsBackAfterALargeEmbedReply) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's quarantine holds freed memory";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's allocator keeps freed memory and ignores malloc_trim";
#endif
  TempDir root("kavo-large-reply");
  standin::DaemonProcess daemon;
  const std::string home = (root / "home").string();
  KavoServer server(server_env(home, daemon.url(), (root / "proc.sock").string()), root.path());
  auto connection = server.connect_when_ready();
  ASSERT_TRUE(connection) << server.stderr_text();
  const long start = process_status_kib(server.pid(), "VmRSS");

  // 20,000 texts: a daemon reply of about 30 MB and a reply of about 16 MB, which take well over
  // 100 MB to build.
  json texts = json::array();
  for (int i = 0; i < 20000; ++i) texts.push_back(std::string(1, static_cast<char>('a' + i % 26)));
  json reply = rpc_reply(*connection, "embed", json{{"texts", texts}, {"quality", 1}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump().substr(0, 500);
  EXPECT_EQ(reply["result"]["embeddings"].size(), 20000u);
  reply = json();
  const long peak = process_status_kib(server.pid(), "VmHWM");

  // Without the release the server keeps its whole peak (about 180 MB over the start). With it,
  // what stays is mostly the embedding cache's store, whose page cache now holds the 20,000 new
  // entries: 3 MB to 66 MB over the start seen here.
  const long bound = start + 112 * 1024;
  const long now = wait_resident_below(server.pid(), bound, 30s);
  EXPECT_LT(now, bound) << "VmRSS " << now << " KiB, start " << start << " KiB, peak " << peak << " KiB";

  connection.reset();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderr_text();
}

}  // namespace
}  // namespace kavo::testing
