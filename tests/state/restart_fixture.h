#pragma once
// The real kavo_embedder against the stand-in daemon, in a temporary HOME, for tests of what
// survives a restart: start it, talk JSON-RPC to it, stop it with SIGTERM or SIGKILL, start
// it again on the same data directory, and read the in-use mark of every database file.
//
// Extend it with writes of your own (index.add, kvs.set, ...) and check them after
// restart(SIGKILL). Needs KAVO_EMBEDDER_BIN and KAVO_STANDIN_BIN (the executables' paths).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "http_test_client.h"

namespace kavo::testing {

class RestartFixture : public ::testing::Test {
 protected:
  // The in-use mark of a database file: bit 1 of byte 9 of its header.
  static constexpr std::size_t kInUseByte = 9;
  static constexpr unsigned kInUseBit = 0x02;

  void SetUp() override {
    char pattern[] = "/tmp/kavo-restart-XXXXXX";
    root_ = ::mkdtemp(pattern);
    home_ = root_ + "/home";
    data_ = home_ + "/kavo/var/embedder/data";
    socket_path_ = home_ + "/kavo/var/sockets/kavo_embedder/rpc.sock";
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    server_.reset();
    daemon_.reset();
    std::filesystem::remove_all(root_);
  }

  // Starts the stand-in daemon (once) and returns its base URL.
  std::string daemon_url() {
    if (!daemon_url_.empty()) return daemon_url_;
    daemon_ = std::make_unique<ChildProcess>(Spawn{KAVO_STANDIN_BIN,
                                                   {"--listen", "127.0.0.1:0", "--record", root_ + "/daemon.jsonl"},
                                                   {},
                                                   root_,
                                                   root_ + "/daemon.out",
                                                   root_ + "/daemon.err",
                                                   std::nullopt});
    const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 1000; ++i) {
      std::smatch m;
      const std::string out = read_file(root_ + "/daemon.out");
      if (std::regex_search(out, m, listening)) return daemon_url_ = "http://127.0.0.1:" + m[1].str();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the stand-in daemon did not start: " << read_file(root_ + "/daemon.err");
    return "";
  }

  std::map<std::string, std::string> server_env() {
    return {{"HOME", home_},
            {"KAVO_EMBEDDERD_URL", daemon_url()},
            {"KAVO_PROC_SOCKET", root_ + "/no-proc.sock"},
            {"KAVO_WORKER_THREADS", "2"},
            {"NO_COLOR", "1"},
            {"PATH", "/usr/bin:/bin"}};
  }

  // Starts the server (numbering its output files) and waits until its socket answers;
  // false when it ended first or did not answer in time.
  bool start() {
    ++starts_;
    server_ = std::make_unique<ChildProcess>(
        Spawn{KAVO_EMBEDDER_BIN, {}, server_env(), root_, out_path(), err_path(), std::nullopt});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (!server_->running() || server_->wait_exit(std::chrono::milliseconds(0))) return false;
      try {
        TestConnection probe(socket_path_);
        return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return false;
  }

  // Sends `sig` and waits for the end; the raw wait status (nothing when it did not end).
  std::optional<int> stop(int sig) {
    server_->signal(sig);
    return server_->wait_exit(std::chrono::seconds(20));
  }

  // stop(sig), then start() on the same data directory.
  bool restart(int sig) {
    stop(sig);
    return start();
  }

  // One JSON-RPC call; the whole reply.
  nlohmann::json rpc(const std::string& method, const nlohmann::json& params = nullptr) {
    nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
    if (!params.is_null()) request["params"] = params;
    TestConnection c(socket_path_);
    auto reply = c.roundtrip(post("/rpc", request.dump()));
    return nlohmann::json::parse(reply.body());
  }

  // Every *.pelm file under the data directory (relative path) and whether it is marked in use.
  std::map<std::string, bool> in_use_marks() const {
    std::map<std::string, bool> marks;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".pelm") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      char header[kInUseByte + 1] = {};
      in.read(header, sizeof header);
      const bool marked = in.gcount() == static_cast<std::streamsize>(sizeof header) &&
                          (static_cast<unsigned char>(header[kInUseByte]) & kInUseBit) != 0;
      marks[std::filesystem::relative(entry.path(), data_).native()] = marked;
    }
    return marks;
  }

  std::string out_path() const { return root_ + "/server-" + std::to_string(starts_) + ".out"; }
  std::string err_path() const { return root_ + "/server-" + std::to_string(starts_) + ".err"; }
  std::string server_stderr() const { return read_file(err_path()); }

  std::string root_, home_, data_, socket_path_;
  std::unique_ptr<ChildProcess> server_;

 private:
  std::unique_ptr<ChildProcess> daemon_;
  std::string daemon_url_;
  int starts_ = 0;
};

}  // namespace kavo::testing
