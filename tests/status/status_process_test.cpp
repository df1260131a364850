// The status and log methods of the real server, as a client over its socket sees them.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pelm/database.h>

#include <kjson/writer.h>

#include "http_test_client.h"
#include "json_rpc.h"
#include "kavo_server.h"
#include "launcher.h"
#include "pending_request.h"
#include "test_files.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One server against the stand-in daemon in a fresh home directory.
class StatusServer {
 public:
  // prepare: called with the data directory before the server starts.
  explicit StatusServer(std::vector<std::string> daemon_args = {},
                        const std::function<void(const std::string&)>& prepare = {})
      : daemon_(std::move(daemon_args)) {
    if (prepare) prepare(data_dir());
    server_ = std::make_unique<KavoServer>(server_env(home_, daemon_.url(), dir_ / "no-proc.sock"), dir_.path());
  }

  // A connection once the server serves; null when it ended or never served.
  std::unique_ptr<TestConnection> connect(std::chrono::seconds limit = 30s) {
    return server_->connect_when_ready(limit);
  }

  std::string stderr_text() const { return server_->stderr_text(); }
  const std::string& socket_path() const { return server_->socket_path(); }
  std::string data_dir() const { return home_ + "/kavo/var/embedder/data"; }

 private:
  standin::DaemonProcess daemon_;
  TempDir dir_{"kavo-status"};
  std::string home_ = (dir_ / "home").string();
  std::unique_ptr<KavoServer> server_;
};

// The call's reply as the server wrote it; `params` is JSON text, none when empty.
std::string rpc(TestConnection& connection, const std::string& method, const std::string& params = "") {
  return rpc_text(connection, method, params.empty() ? json() : json::parse(params));
}

TEST(StatusProcess, FreshServerAnswersTheStatusAndLogMethods) {
  StatusServer server;
  auto connection = server.connect();
  ASSERT_TRUE(connection) << server.stderr_text();

  EXPECT_EQ(rpc(*connection, "info"),
            R"j({"jsonrpc":"2.0","id":1,"result":{"corpus_count":0,"models_loaded":"remote(embedderd)",)j"
            R"j("namespace_count":1,"reranker_available":true,"total_doc_count":0}})j");
  const std::string healthy =
      R"j({"jsonrpc":"2.0","id":1,"result":{"doc_count":0,"model_count":0,"models":"remote(embedderd)",)j"
      R"j("models_loaded":true,"namespace_count":1,"remote_embedderd":true,"reranker_available":true,)j"
      R"j("status":"ok"}})j";
  EXPECT_EQ(rpc(*connection, "health"), healthy);
  EXPECT_EQ(rpc(*connection, "health", R"("str")"), healthy);

  const std::string stats = rpc(*connection, "stats", R"(["nope"])");
  const json result = json::parse(stats)["result"];
  const std::uint64_t rss = result["process"]["rss_bytes"];
  EXPECT_GT(rss, 0u);
  EXPECT_EQ(rss % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
  const auto default_bytes = fs::file_size(server.data_dir() + "/default/q1/rag.pelm");
  const auto corpus_bytes = fs::file_size(server.data_dir() + "/corpus.pelm");  // opened, empty
  const std::string process = R"("process":{"rss_bytes":)" + std::to_string(rss) + R"(,"rss_mb":)" +
                              kjson::to_string(json(static_cast<double>(rss) / 1048576.0)) + "}";
  EXPECT_EQ(stats,
            R"j({"jsonrpc":"2.0","id":1,"result":{"config":{"bytes_per_value":2,"embed_dim":0,"model_count":0,)j"
            R"j("models_loaded":"remote(embedderd)","namespace_quality":0},"corpus":{"count":0,"db_bytes":)j" +
                std::to_string(corpus_bytes) + R"j(,"db_mb":)j" +
                kjson::to_string(json(static_cast<double>(corpus_bytes) / 1048576.0)) +
                R"j(},"documents":{"in_memory":0,"in_storage":0},"memory":{"id_bytes":0,"total_bytes":0,)j"
                R"j("total_mb":0.0,"vectors_bytes":0,"vectors_mb":0.0},"namespace":"nope","namespace_exists":false,)j"
                R"j("namespaces":{"count":1,"list":[{"doc_count":0,"name":"default","storage_mb":)j" +
                kjson::to_string(json(static_cast<double>(default_bytes) / 1048576.0)) + "}]}," + process +
                R"j(,"storage":{"db_bytes":0,"db_mb":0.0}}})j");

  EXPECT_EQ(rpc(*connection, "logs.clear", R"("any")"),
            R"({"jsonrpc":"2.0","id":1,"result":{"message":"All logs cleared","success":true}})");
  EXPECT_EQ(rpc(*connection, "logs.get"), R"({"jsonrpc":"2.0","id":1,"result":{"count":0,"logs":[],"total":0}})");
  EXPECT_EQ(rpc(*connection, "logs.stream", R"({"since_id":0})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"count":0,"logs":[]}})");
}

// Monitors poll health while the daemon is slow: it must answer before any of 64 searches
// that wait on the daemon.
TEST(StatusProcess, HealthAnswersWhileSearchesWaitOnAStalledDaemon) {
  StatusServer server({"--delay-ms", "2000"});
  auto connection = server.connect(60s);  // the stalled daemon delays start-up's probe too
  ASSERT_TRUE(connection) << server.stderr_text();

  std::vector<std::unique_ptr<PendingRequest>> searches;
  for (int i = 0; i < 64; ++i) {
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"search","params":["distinct query )" + std::to_string(i) + R"("]})";
    searches.push_back(std::make_unique<PendingRequest>(server.socket_path(), post("/rpc", body)));
    ASSERT_TRUE(searches.back()->sent());
  }
  const json health = json::parse(rpc(*connection, "health"))["result"];
  EXPECT_EQ(health["status"], "ok");
  auto route = connection->roundtrip(get("/health"));
  EXPECT_EQ(route.body(), R"({"service":"kavo_embedder","status":"ok","version":"0.5.0"})");
  if (searches.front()->answered(100ms) &&
      searches.front()->received().find("Method not found: search") != std::string::npos) {
    GTEST_SKIP() << "search is not served yet";
  }
  for (const auto& search : searches) EXPECT_FALSE(search->answered()) << "a search answered before health";
  // They do answer once the daemon does.
  for (const auto& search : searches) EXPECT_TRUE(search->answered(20s));
}

// The corpus figures after the built-in corpus is imported, and what an import in progress
// leaves answering: info and health at once, stats once the import lets go of the slot.
TEST(StatusProcess, CorpusFiguresAfterAnImport) {
  StatusServer server;
  auto connection = server.connect();
  ASSERT_TRUE(connection) << server.stderr_text();
  const std::string started = rpc(*connection, "corpus.download");
  ASSERT_NE(started.find("\"result\""), std::string::npos) << started;
  std::vector<std::unique_ptr<PendingRequest>> stats;
  for (int i = 0; i < 4; ++i) {
    stats.push_back(std::make_unique<PendingRequest>(server.socket_path(),
                                                     post("/rpc", R"({"jsonrpc":"2.0","id":1,"method":"stats"})")));
  }
  EXPECT_NE(rpc(*connection, "info").find("\"result\""), std::string::npos);
  EXPECT_NE(rpc(*connection, "health").find(R"("status":"ok")"), std::string::npos);
  for (const auto& call : stats) EXPECT_TRUE(call->answered(60s));

  json status;
  const auto until = std::chrono::steady_clock::now() + 120s;
  do {
    status = json::parse(rpc(*connection, "corpus.download_status"))["result"];
    if (status.value("status", "") == "completed") break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_EQ(status.value("status", ""), "completed") << status;
  const std::uint64_t count = status["corpus_count"];
  EXPECT_GT(count, 0u);

  EXPECT_EQ(json::parse(rpc(*connection, "info"))["result"]["corpus_count"], count);
  const json corpus = json::parse(rpc(*connection, "stats"))["result"]["corpus"];
  const auto bytes = fs::file_size(server.data_dir() + "/corpus.pelm");
  EXPECT_EQ(corpus, (json{{"count", count}, {"db_bytes", bytes}, {"db_mb", static_cast<double>(bytes) / 1048576}}));
}

// A corpus store another process holds at start-up stays unopened: 0, and still 0 once the
// lock is gone, since info and stats never open it.
TEST(StatusProcess, ACorpusStoreLockedAtStartUpIsNeverOpened) {
  std::optional<pelm::Database> holder;
  StatusServer server({}, [&](const std::string& data_dir) {
    fs::create_directories(data_dir);
    auto opened = pelm::Database::create(data_dir + "/corpus.pelm");
    ASSERT_TRUE(opened.has_value());
    holder.emplace(std::move(*opened));
  });
  ASSERT_TRUE(holder.has_value());
  auto connection = server.connect();
  ASSERT_TRUE(connection) << server.stderr_text();
  const json empty{{"count", 0}, {"db_bytes", 0}, {"db_mb", 0.0}};
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "lock held" : "lock gone");
    EXPECT_EQ(json::parse(rpc(*connection, "info"))["result"]["corpus_count"], 0);
    EXPECT_EQ(json::parse(rpc(*connection, "stats", R"(["nope"])"))["result"]["corpus"], empty);
    holder.reset();
  }
  // The server did not take the file meanwhile: this process can open it again.
  EXPECT_TRUE(pelm::Database::create(server.data_dir() + "/corpus.pelm").has_value());
}

}  // namespace
}  // namespace kavo::testing
