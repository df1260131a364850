// The server as a process: start-up from the environment, discovery of the stand-in daemon,
// the socket's life, signals and exit statuses.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "closed_port.h"
#include "http_test_client.h"
#include "kavo_server.h"
#include "launcher.h"
#include "test_files.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Discovery failures end with this line followed by a "Caused by" section, so the tests match the
// tail of stderr with ends_with and ignore any earlier log lines.
constexpr std::string_view kNotReachable = "Error: kavo_embedderd is required but not reachable";

class ServerProcess : public ::testing::Test {
 protected:
  // Servers are torn down before the daemon that they were configured to use.
  void TearDown() override {
    server_.reset();
    second_.reset();
    daemon_.reset();
  }

  // Starts the stand-in daemon on a free port, recording its requests, and returns its base URL.
  std::string start_daemon(std::vector<std::string> args = {}) {
    // The recording arguments go in front of any that the test passes, so every daemon here writes
    // each request it gets as one line that daemon_requests reads back.
    args.insert(args.begin(), {"--record", root_ + "/daemon-requests.jsonl"});
    daemon_ = std::make_unique<standin::DaemonProcess>(args);
    return daemon_->url();
  }

  // Every test starts from this environment, with the process-manager socket at a path that no
  // test here creates unless KAVO_PROC_SOCKET is overridden.
  std::map<std::string, std::string> base_env(const std::string& daemon_url) {
    return server_env(home_, daemon_url, root_ + "/no-proc.sock");
  }

  // The name picks the slot: "server" goes into server_ and any other name into second_. Starting
  // again under the same name replaces the object in that slot, which is how the table tests get a
  // fresh server for each case. The name also selects the stderr file that server_stderr reads.
  KavoServer& start_server(std::map<std::string, std::string> env, std::optional<rlim_t> max_open_files = {},
                           const std::string& name = "server") {
    auto& slot = name == "server" ? server_ : second_;
    slot = std::make_unique<KavoServer>(std::move(env), root_, name, max_open_files);
    return *slot;
  }

  // Uses the same name as start_server, so "second" reads the second server's stderr.
  std::string server_stderr(const std::string& name = "server") { return read_file(root_ + "/" + name + ".err"); }

  // Each call rereads the whole file, so tests can poll its length to wait for a new probe.
  std::vector<std::string> daemon_requests() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(root_ + "/daemon-requests.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Members initialise in declaration order, and root_, home_ and socket_path_ all derive from
  // dir_, so dir_ must stay first.
  TempDir dir_{"kavo-proc"};
  const std::string root_ = dir_.path().string();
  const std::string home_ = root_ + "/home";
  const std::string socket_path_ = socket_under(home_);
  std::unique_ptr<standin::DaemonProcess> daemon_;
  std::unique_ptr<KavoServer> server_, second_;
};

TEST_F(ServerProcess, ServesTheSocketAndShutsDownCleanlyOnSigterm) {
  auto& server = start_server(base_env(start_daemon()));
  ASSERT_TRUE(server.wait_ready(20s)) << server_stderr();

  TestConnection held(socket_path_);  // still open at shutdown: not awaited
  auto health = held.roundtrip(get("/health"));
  EXPECT_EQ(health.result_int(), 200);
  EXPECT_EQ(health.body(), R"({"service":"kavo_embedder","status":"ok","version":"0.5.0"})");
  EXPECT_EQ(health[http::field::access_control_allow_origin], "*");

  struct Case {
    std::string request;
    unsigned status;
    std::string body;
  };
  // The second case sends a request as an array of version, id, method and params to "/" and still
  // gets an object reply with id "x". Method names match case-sensitively, so "Info" is not found.
  // An empty body is a JSON parse error with status 400, and a text/plain content type gets 415.
  const Case cases[] = {
      {post("/rpc", R"({"jsonrpc":"2.0","id":1,"method":"health"})"), 200,
       R"x({"jsonrpc":"2.0","id":1,"result":{"doc_count":0,"model_count":0,"models":"remote(embedderd)",)x"
       R"x("models_loaded":true,"namespace_count":1,"remote_embedderd":true,"reranker_available":true,"status":"ok"}})x"},
      {post("/", R"(["2.0","x","search",{"query":"q"}])"), 200,
       R"({"jsonrpc":"2.0","id":"x","result":{"hits":[],"namespace":"default","quality":1,"reranked":true}})"},
      {post("/rpc", R"({"jsonrpc":"2.0","id":null,"method":"Info"})"), 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: Info"}})"},
      {post("/rpc", "{}", "text/plain"), 415, "Expected request with `Content-Type: application/json`"},
      {post("/rpc", ""), 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {get("/rpc"), 405, ""},
      {get("/nothing"), 404, ""},
      {get("/rpc", "OPTIONS"), 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    auto res = held.roundtrip(tc.request);
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res.body(), tc.body);
  }

  // The socket file is removed on SIGTERM even though `held` is still connected.
  server.signal(SIGTERM);
  EXPECT_EQ(server.exit_code(10s), 0);
  EXPECT_FALSE(fs::exists(socket_path_));
}

TEST_F(ServerProcess, ProbesAProcessManagerOnceAndStartsLinked) {
  std::string proc_socket = root_ + "/proc.sock";
  ChildProcess proc(Spawn{.program = KAVO_STANDIN_PROC_BIN,
                          .args = {proc_socket},
                          .cwd = root_,
                          .stdout_path = root_ + "/proc.out",
                          .stderr_path = root_ + "/proc.err"});
  for (int i = 0; i < 500 && read_file(root_ + "/proc.out").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(read_file(root_ + "/proc.out").find("listening on"), std::string::npos) << read_file(root_ + "/proc.err");

  auto env = base_env(start_daemon());
  env["KAVO_PROC_SOCKET"] = proc_socket;
  auto& server = start_server(env);
  ASSERT_TRUE(server.wait_ready(20s)) << server_stderr();
  proc.signal(SIGTERM);
  EXPECT_EQ(proc.exit_code(10s), 0);
  EXPECT_NE(read_file(root_ + "/proc.out").find("served 1 connections, 0 requests"), std::string::npos)
      << read_file(root_ + "/proc.out");
  server.signal(SIGTERM);
  EXPECT_EQ(server.exit_code(10s), 0);
}

TEST_F(ServerProcess, SigintAlsoEndsWithStatusZero) {
  auto& server = start_server(base_env(start_daemon()));
  ASSERT_TRUE(server.wait_ready(20s)) << server_stderr();
  server.signal(SIGINT);
  EXPECT_EQ(server.exit_code(10s), 0);
  EXPECT_FALSE(fs::exists(socket_path_));
}

// Before the accept loop runs, SIGINT and SIGTERM keep their default action.
TEST_F(ServerProcess, SignalDuringDiscoveryEndsTheProcessByItsDefaultAction) {
  // A huge failure count keeps the daemon failing /health for the whole test, so the server stays
  // in discovery. The stale file shows whether the socket step was ever reached.
  std::string url = start_daemon({"--fail-health", "1000000"});
  fs::create_directories(fs::path(socket_path_).parent_path());
  { std::ofstream(socket_path_) << "stale"; }
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The record file keeps the lines from the earlier signal, so the wait compares against the
    // count before this server started. It waits up to 5 s for a new probe, which proves the
    // signal lands during discovery.
    const std::size_t probes_before = daemon_requests().size();
    auto& server = start_server(base_env(url));
    for (int i = 0; i < 500 && daemon_requests().size() == probes_before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(daemon_requests().size(), probes_before) << "no health probe was made";
    server.signal(sig);
    auto status = server.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    // Being ended by the signal itself, with no exit status, shows that no handler had been
    // installed yet.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status;
    EXPECT_EQ(read_file(socket_path_), "stale");  // the socket path is not touched
  }
}

TEST_F(ServerProcess, BlankDaemonUrlFailsAtOnceWithoutAProbe) {
  start_daemon();
  // A URL made only of whitespace counts as empty: the server exits 1 without a probe or a socket.
  auto env = base_env(" \t ");
  auto& server = start_server(env);
  EXPECT_EQ(server.exit_code(10s), 1);
  EXPECT_TRUE(server_stderr().ends_with(std::string(kNotReachable) +
                                        "\n\nCaused by:\n    KAVO_EMBEDDERD_URL is set but empty\n"))
      << server_stderr();
  EXPECT_TRUE(daemon_requests().empty());
  EXPECT_FALSE(fs::exists(socket_path_));
}

TEST_F(ServerProcess, DiscoveryRetriesADaemonThatAnswers503FourTimes) {
  std::string url = start_daemon({"--fail-health", "4", "--fail-status", "503"});
  auto started = std::chrono::steady_clock::now();
  // The trailing slashes are dropped before /health is appended, as the recorded targets below
  // confirm.
  auto& server = start_server(base_env(url + "//"));
  ASSERT_TRUE(server.wait_ready(20s)) << server_stderr();
  // The elapsed time covers process start plus back-off waits that add up to 0.2 + 0.4 + 0.8 + 1.6
  // = 3.0 s, hence the 3 s lower bound.
  auto elapsed = std::chrono::steady_clock::now() - started;

  auto requests = daemon_requests();
  ASSERT_EQ(requests.size(), 5u);  // four refusals, then the probe that succeeds
  for (const auto& line : requests) {
    EXPECT_NE(line.find(R"("method":"GET")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("target":"/health")"), std::string::npos) << line;  // no doubled slash
  }
  // Back-off waits of 0.2 + 0.4 + 0.8 + 1.6 s between the five probes.
  EXPECT_GE(elapsed, 3s);
}

TEST_F(ServerProcess, NoDaemonEndsAfterTheDeadline) {
  const ClosedPort closed;
  const std::string url = closed.url();
  auto started = std::chrono::steady_clock::now();
  auto& server = start_server(base_env(url));
  // With nothing answering at url, discovery stops only at its 30 s deadline, so the exit takes at
  // least 30 s and the message quotes the URL back.
  EXPECT_EQ(server.exit_code(60s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(server_stderr().ends_with(std::string(kNotReachable) + "\n\nCaused by:\n    KAVO_EMBEDDERD_URL='" + url +
                                        "' is set but the daemon did not respond to /health within 30s. Start "
                                        "kavo_embedderd or unset the variable to fall back to the loopback "
                                        "default.\n"))
      << server_stderr();
}

TEST_F(ServerProcess, StartUpFailuresTable) {
  std::string url = start_daemon();
  fs::create_directories(root_ + "/blocker");
  { std::ofstream(root_ + "/file") << "x"; }
  struct Case {
    const char* name;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::string stderr_tail;
  };
  // Each case reuses the "server" slot with a fresh process. In the socket-path case, 90 's'
  // characters after root_ push the path past the 107 usable bytes of sun_path. The HOME case also
  // unsets both override variables, so neither can take HOME's place.
  const Case cases[] = {
      {"HOME must be set", {}, {"HOME", "KAVO_SOCKET_DIR", "EMBEDDER_DATA"}, "Error: HOME must be set\n"},
      {"socket path over 107 bytes",
       {{"KAVO_SOCKET_DIR", root_ + "/" + std::string(90, 's')}},
       {},
       "Error: path must be shorter than SUN_LEN\n"},
      {"EMBEDDER_DATA empty", {{"EMBEDDER_DATA", ""}}, {}, "Error: EMBEDDER_DATA is set but empty\n"},
      // The environment is read at once, but each error waits for the step that uses the value.
      {"data step fails before the socket step",
       {{"EMBEDDER_DATA", ""}},
       {"HOME", "KAVO_SOCKET_DIR"},
       "Error: EMBEDDER_DATA is set but empty\n"},
      {"data directory under a file",
       {{"EMBEDDER_DATA", root_ + "/file/data"}},
       {},
       "Error: Failed to create data directory\n\nCaused by:\n    Not a directory (os error 20)\n"},
      {"socket directory under a file",
       {{"KAVO_SOCKET_DIR", root_ + "/file"}},
       {},
       "Error: Failed to create service socket directory\n\nCaused by:\n    Not a directory (os error 20)\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto env = base_env(url);
    for (const auto& [k, v] : tc.set) env[k] = v;
    for (const auto& k : tc.unset) env.erase(k);
    auto& server = start_server(env);
    EXPECT_EQ(server.exit_code(10s), 1);
    EXPECT_TRUE(server_stderr().ends_with(tc.stderr_tail)) << server_stderr();
  }
  // Without HOME the data directory "./data" was made before the socket step failed.
  EXPECT_TRUE(fs::is_directory(root_ + "/data"));
}

TEST_F(ServerProcess, EmptySocketDirIsRelativeToTheWorkingDirectory) {
  auto env = base_env(start_daemon());
  env["KAVO_SOCKET_DIR"] = "";
  auto& server = start_server(env);
  std::string relative = root_ + "/kavo_embedder/rpc.sock";  // the child runs in root_
  ASSERT_TRUE(server.wait_ready(20s, relative)) << server_stderr();
  server.signal(SIGTERM);
  EXPECT_EQ(server.exit_code(10s), 0);
  EXPECT_FALSE(fs::exists(relative));
}

TEST_F(ServerProcess, SecondServerIsRefusedWhileTheFirstIsAlive) {
  auto env = base_env(start_daemon());
  auto& first = start_server(env);
  ASSERT_TRUE(first.wait_ready(20s)) << server_stderr();

  // Its own data directory: the first server holds the lock of every store in its own.
  auto second_env = env;
  second_env["EMBEDDER_DATA"] = root_ + "/second-data";
  auto& second = start_server(second_env, std::nullopt, "second");
  // The refusal comes from a live listener on the path, and the first server keeps answering
  // afterwards.
  EXPECT_EQ(second.exit_code(10s), 1);
  EXPECT_TRUE(server_stderr("second").ends_with("Error: Another server is already listening on " + socket_path_ + "\n"))
      << server_stderr("second");

  TestConnection c(socket_path_);
  EXPECT_EQ(c.roundtrip(get("/health")).result_int(), 200);
}

TEST_F(ServerProcess, CleanUpLeavesTheSocketOfALaterServer) {
  auto env = base_env(start_daemon());
  auto& first = start_server(env);
  ASSERT_TRUE(first.wait_ready(20s)) << server_stderr();
  // Deleting the path while the first server runs lets the second bind a new socket at the same
  // path.
  fs::remove(socket_path_);  // the first server can no longer be reached by its path
  auto second_env = env;
  second_env["EMBEDDER_DATA"] = root_ + "/second-data";  // the first holds its stores' locks
  auto& second = start_server(second_env, std::nullopt, "second");
  ASSERT_TRUE(second.wait_ready(20s)) << server_stderr("second");

  // The first server's shutdown must not unlink a path that is now bound by another process.
  first.signal(SIGTERM);
  EXPECT_EQ(first.exit_code(10s), 0);
  TestConnection c(socket_path_);  // the second server's socket survived the first one's clean-up
  EXPECT_EQ(c.roundtrip(get("/health")).result_int(), 200);
  second.signal(SIGTERM);
  EXPECT_EQ(second.exit_code(10s), 0);
  EXPECT_FALSE(fs::exists(socket_path_));
}

TEST_F(ServerProcess, SocketOfAKilledServerIsReplaced) {
  auto env = base_env(start_daemon());
  auto& killed = start_server(env);
  ASSERT_TRUE(killed.wait_ready(20s)) << server_stderr();
  // SIGKILL allows no clean-up, so the socket file is left behind. The next server, with the same
  // environment and data directory, has to replace it as stale rather than refuse to start.
  killed.signal(SIGKILL);
  killed.wait_exit(10s);
  ASSERT_TRUE(fs::exists(socket_path_));  // left behind

  auto& next = start_server(env, std::nullopt, "second");
  ASSERT_TRUE(next.wait_ready(20s)) << server_stderr("second");
  next.signal(SIGTERM);
  EXPECT_EQ(next.exit_code(10s), 0);
}

TEST_F(ServerProcess, RunningOutOfDescriptorsPausesAcceptingInsteadOfStopping) {
  constexpr rlim_t kMaxOpenFiles = 128;
  auto& server = start_server(base_env(start_daemon()), kMaxOpenFiles);
  ASSERT_TRUE(server.wait_ready(20s)) << server_stderr();
  // Counts the descriptors already open in /proc/<pid>/fd so that the flood below is sure to
  // exceed the limit; with 20 open, for example, it makes 128 - 20 + 16 = 124 connections.
  const auto open_files = static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd"), fs::directory_iterator()));
  ASSERT_LT(open_files, kMaxOpenFiles);
  {
    // More connections than the server has descriptors left; the rest wait in the backlog.
    std::vector<std::unique_ptr<TestConnection>> flood;
    for (std::size_t i = 0; i < kMaxOpenFiles - open_files + 16; ++i) {
      flood.push_back(std::make_unique<TestConnection>(socket_path_));
    }
    // Gives the accept loop time to hit EMFILE and log it before the flood is closed.
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(server_stderr().find("Unix socket accept error: Too many open files (os error 24)"), std::string::npos)
        << server_stderr();
  }
  // Once descriptors are free again, connections are served.
  std::this_thread::sleep_for(300ms);
  TestConnection c(socket_path_);
  EXPECT_EQ(c.roundtrip(get("/health")).result_int(), 200);
  // The accept error paused accepting but did not end the process.
  EXPECT_TRUE(server.running());
  server.signal(SIGTERM);
  EXPECT_EQ(server.exit_code(10s), 0);
}

}  // namespace
}  // namespace kavo::testing
