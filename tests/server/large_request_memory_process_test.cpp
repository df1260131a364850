// Memory after large requests, as the real server's resident size shows it: a 2 MiB body of
// empty objects is some 60 MB of JSON values while it is checked, and once the requests are
// answered the allocator gives that back instead of keeping it on every I/O worker that served
// one.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "http_test_client.h"
#include "json_rpc.h"
#include "kavo_server.h"
#include "launcher.h"
#include "test_files.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The largest JSON body the server accepts.
constexpr std::size_t kMaxJsonBody = 2'097'152;

// A JSON-RPC body of index.add with named params whose document list is `[{},{},...]`, as
// large as the server accepts.
std::string empty_objects_body() {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"index.add","params":{"docs":[{})";
  const std::string tail = "]}}";
  std::string body = head;
  while (body.size() + 3 + tail.size() <= kMaxJsonBody) body += ",{}";
  return body + tail;
}

TEST(LargeRequestMemory, EightConcurrentBodiesOfTwoMebibytesLeaveTheResidentSizeWhereItWas) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's quarantine holds freed memory";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's allocator keeps freed memory and ignores malloc_trim";
#endif
  TempDir root("kavo-large-request");
  standin::DaemonProcess daemon;
  const std::string home = (root / "home").string();
  auto env = server_env(home, daemon.url(), (root / "proc.sock").string());
  env["KAVO_WORKER_THREADS"] = "8";  // one request per worker, each on a heap of its own
  KavoServer server(env, root.path());
  auto connection = server.connect_when_ready();
  ASSERT_TRUE(connection) << server.stderr_text();
  rpc_reply(*connection, "info");
  const long before = process_status_kib(server.pid(), "VmRSS");
  std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";  // VmHWM := VmRSS

  const std::string request = post("/rpc", empty_objects_body());
  std::vector<std::string> replies(8);
  {
    std::vector<std::jthread> clients;
    for (auto& reply : replies) {
      clients.emplace_back([&] {
        TestConnection c(server.socket_path(), 120s);
        reply = c.roundtrip(request).body();
      });
    }
  }
  const auto answered = Clock::now();
  for (const auto& reply : replies) {
    EXPECT_EQ(reply,
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid docs: missing field `id`"}})");
  }
  const long peak = process_status_kib(server.pid(), "VmHWM");

  // Without the release each worker kept most of what its request took: about +1 GB here.
  const long bound = before + 64 * 1024;
  const long now = wait_resident_below(server.pid(), bound, 30s);
  EXPECT_LT(now, bound) << "VmRSS " << now << " KiB, before " << before << " KiB, peak " << peak << " KiB";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - answered);
  const long settled = settled_resident_kib(server.pid(), 200ms, 5s);
  std::cout << "VmRSS before " << before / 1024 << " MiB, peak " << peak / 1024 << " MiB, " << now / 1024 << " MiB "
            << took.count() << " ms after the last reply, then " << settled / 1024 << " MiB\n";

  connection.reset();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderr_text();
}

}  // namespace
}  // namespace kavo::testing
