// Memory after a whole corpus.load, as the real server's resident size shows it: once the job
// has ended the server holds about what a restart on the same data holds (the index, the
// engine's caches), not the job's peak of texts, daemon replies and written pages.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "eventually.h"
#include "json_rpc.h"
#include "kavo/builtin_corpus.h"
#include "kavo_server.h"
#include "launcher.h"
#include "test_files.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(CorpusMemory, AfterAWholeLoadTheServerHoldsAboutWhatARestartHolds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's quarantine holds freed memory";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's allocator keeps freed memory and ignores malloc_trim";
#endif
  TempDir root("kavo-corpus-memory");
  standin::DaemonProcess daemon;
  const auto env = server_env((root / "home").string(), daemon.url(), (root / "proc.sock").string());
  auto server = std::make_unique<KavoServer>(env, root.path().string(), "loaded");
  auto connection = server->connect_when_ready();
  ASSERT_TRUE(connection) << server->stderr_text();
  auto call = [&](const std::string& method, const json& params) {
    return expect_result(rpc_reply(*connection, method, params), method);
  };
  const long start = process_status_kib(server->pid(), "VmRSS");

  call("corpus.download", nullptr);
  // Bounds against a hang only: on a loaded two-core machine the load takes a minute or more.
  ASSERT_TRUE(eventually([&] { return call("corpus.download_status", nullptr)["status"] == "completed"; }, 300s));
  call("corpus.load", json{{"count", 1'000'000}});
  json job;
  ASSERT_TRUE(eventually(
      [&] {
        job = call("corpus.job_status", json{{"job_key", "corpus.load.default"}});
        return job["status"] != "running";
      },
      600s));
  ASSERT_EQ(job["status"], "completed") << job.dump();
  ASSERT_EQ(call("index.count", json::array({"default"}))["count"], kavo::builtin_corpus::kPairs);
  const long peak = process_status_kib(server->pid(), "VmHWM");
  const long loaded = settled_resident_kib(server->pid(), 500ms, 20s);

  connection.reset();
  ASSERT_EQ(server->stop(SIGTERM, 60s), 0) << server->stderr_text();
  server = std::make_unique<KavoServer>(env, root.path().string(), "restarted");
  connection = server->connect_when_ready(120s);
  ASSERT_TRUE(connection) << server->stderr_text();
  ASSERT_EQ(call("index.count", json::array({"default"}))["count"], kavo::builtin_corpus::kPairs);
  const long restarted = settled_resident_kib(server->pid(), 500ms, 20s);

  std::cout << "VmRSS at the start " << start / 1024 << " MiB, peak of the load " << peak / 1024
            << " MiB, after the load " << loaded / 1024 << " MiB, after a restart " << restarted / 1024 << " MiB ("
            << static_cast<double>(loaded) / static_cast<double>(restarted) << " x)\n";
  // Without the release the server kept about 3.5 times the restarted figure.
  EXPECT_LE(loaded, restarted * 3 / 2) << "after the load " << loaded << " KiB, restarted " << restarted << " KiB";

  connection.reset();
  EXPECT_EQ(server->stop(SIGTERM, 60s), 0) << server->stderr_text();
}

}  // namespace
}  // namespace kavo::testing
