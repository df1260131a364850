/*
 * Starts the kavo_embedder binary as a ChildProcess whose socket path is derived from the HOME in
 * its environment. Readiness is judged by polling GET /health on that socket while checking that
 * the child still runs. The output and socket paths are members declared before process_, so they
 * are set before the child is spawned.
 */
#include "kavo_server.h"

#include <filesystem>
#include <thread>

#include "test_files.h"

namespace kavo::testing {
namespace {

std::string home_of(const std::map<std::string, std::string>& env) {
  auto home = env.find("HOME");
  return home == env.end() ? std::string() : home->second;
}

Spawn server_spawn(std::map<std::string, std::string> env, const std::string& dir, const std::string& out_path,
                   const std::string& err_path, std::optional<rlim_t> max_open_files) {
  // A user's HOME exists before the server starts.
  if (const std::string home = home_of(env); !home.empty()) std::filesystem::create_directories(home);
  return Spawn{.program = KAVO_EMBEDDER_BIN,
               .env = std::move(env),
               .cwd = dir,
               .stdout_path = out_path,
               .stderr_path = err_path,
               .max_open_files = max_open_files};
}

// A failure to connect or to read a reply counts as not ready, so wait_ready keeps polling until
// the socket exists.
bool answers_health(const std::string& socket) {
  try {
    TestConnection connection(socket);
    return connection.roundtrip(get("/health")).result_int() == 200;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// For example, HOME /tmp/h gives /tmp/h/kavo/var/sockets/kavo_embedder/rpc.sock.
std::string socket_under(const std::string& home) { return home + "/kavo/var/sockets/kavo_embedder/rpc.sock"; }

std::map<std::string, std::string> server_env(const std::string& home, const std::string& daemon_url,
                                              const std::string& proc_socket) {
  return {{"HOME", home},
          {"KAVO_EMBEDDERD_URL", daemon_url},
          {"KAVO_PROC_SOCKET", proc_socket},
          {"KAVO_WORKER_THREADS", "2"},
          {"NO_COLOR", "1"},
          {"PATH", "/usr/bin:/bin"}};
}

KavoServer::KavoServer(std::map<std::string, std::string> env, const std::string& dir, const std::string& name,
                       std::optional<rlim_t> max_open_files)
    : out_path_(dir + "/" + name + ".out"),
      err_path_(dir + "/" + name + ".err"),
      socket_path_(socket_under(home_of(env))),
      process_(server_spawn(std::move(env), dir, out_path_, err_path_, max_open_files)) {}

std::string KavoServer::stdout_text() const { return read_file(out_path_); }
std::string KavoServer::stderr_text() const { return read_file(err_path_); }

bool KavoServer::wait_ready(std::chrono::milliseconds limit, const std::string& socket) {
  const std::string& path = socket.empty() ? socket_path_ : socket;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The zero-limit wait_exit makes one non-blocking reap, so a dead server is noticed at once
    // instead of after the whole limit.
    if (!process_.running() || process_.wait_exit(std::chrono::milliseconds(0))) return false;
    if (answers_health(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::unique_ptr<TestConnection> KavoServer::connect_when_ready(std::chrono::milliseconds limit) {
  if (!wait_ready(limit)) return nullptr;
  return std::make_unique<TestConnection>(socket_path_);
}

int KavoServer::stop(int sig, std::chrono::milliseconds limit) {
  process_.signal(sig);
  // A child still running at the limit gives -1, the same as one killed by a signal, and the
  // destructor of process_ kills it later.
  return process_.exit_code(limit).value_or(-1);
}

}  // namespace kavo::testing
