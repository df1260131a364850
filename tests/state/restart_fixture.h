#pragma once
// The real kavo_embedder against the stand-in daemon, in a temporary HOME, for tests of what
// survives a restart: start it, talk JSON-RPC to it, stop it with SIGTERM or SIGKILL, start
// it again on the same data directory, and read the in-use mark of every database file.
//
// Extend it with writes of your own (index.add, kvs.set, ...) and check them after
// restart(SIGKILL). Link `kavo_test_server`.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json_rpc.h"
#include "kavo_server.h"
#include "launcher.h"
#include "test_files.h"

namespace kavo::testing {

class RestartFixture : public ::testing::Test {
 protected:
  // The in-use mark of a database file: bit 1 of byte 9 of its header.
  static constexpr std::size_t kInUseByte = 9;
  static constexpr unsigned kInUseBit = 0x02;

  void TearDown() override {
    server_.reset();
    daemon_.reset();
  }

  // Starts the stand-in daemon (once) and returns its base URL.
  std::string daemon_url() {
    if (!daemon_) daemon_.emplace();
    return daemon_->url();
  }

  // Starts the server (numbering its output files) and waits until it serves; false when it
  // ended first or did not answer in time.
  bool start() {
    ++starts_;
    server_ = std::make_unique<KavoServer>(server_env(home_, daemon_url(), root_ + "/no-proc.sock"), root_,
                                           "server-" + std::to_string(starts_));
    return server_->wait_ready();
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

  // One JSON-RPC call on a connection of its own; the whole reply.
  nlohmann::json rpc(const std::string& method, const nlohmann::json& params = nullptr) {
    TestConnection c(socket_path_);
    return rpc_reply(c, method, params);
  }

  // The call's "result"; a test failure when the reply holds none.
  nlohmann::json result(const std::string& method, const nlohmann::json& params) {
    return expect_result(rpc(method, params), method + " " + params.dump());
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

  std::string server_stderr() const { return server_->stderr_text(); }

 private:
  TempDir dir_{"kavo-restart"};
  std::optional<standin::DaemonProcess> daemon_;
  int starts_ = 0;

 protected:
  const std::string root_ = dir_.path().string();
  const std::string home_ = root_ + "/home";
  const std::string data_ = home_ + "/kavo/var/embedder/data";
  const std::string socket_path_ = socket_under(home_);
  std::unique_ptr<KavoServer> server_;
};

}  // namespace kavo::testing
