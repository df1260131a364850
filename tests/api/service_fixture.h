#pragma once
// A whole service state in the test process: a temporary data directory opened as start-up
// opens it, the stand-in embedder daemon (recording every request) as its daemon, and calls
// through the JSON-RPC dispatcher.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "api/handler.h"
#include "coroutine_run.h"
#include "embedderd_client.h"
#include "kjson/kjson.h"
#include "launcher.h"
#include "server/dispatcher.h"
#include "state.h"
#include "test_files.h"
#include "test_state.h"

namespace kavo::testing {

class Service {
 public:
  // `daemon_args` are the stand-in's switches; "--record" is added. `dir`: the data directory,
  // or a fresh one removed with the service.
  explicit Service(std::vector<std::string> daemon_args = {}, std::optional<std::filesystem::path> dir = {})
      : owned_dir_(dir ? nullptr : std::make_unique<TempDataDir>()),
        dir_(dir ? *dir : owned_dir_->path()),
        record_path_(dir_.string() + ".record." + std::to_string(++serial()) + ".jsonl"),
        daemon_(with_record(std::move(daemon_args), record_path_)) {
    auto client = EmbedderdClient::create(daemon_.url());
    if (!client) throw std::runtime_error(client.error());
    state_ = std::make_shared<AppState>(open_state(dir_, ProcClient::standalone(), io_.get_executor(),
                                                   std::make_shared<const EmbedderdClient>(std::move(*client))));
  }
  ~Service() {
    state_.reset();
    std::error_code ec;
    std::filesystem::remove(record_path_, ec);
  }

  const std::shared_ptr<AppState>& state() const { return state_; }
  const std::filesystem::path& dir() const { return dir_; }
  boost::asio::io_context& io() { return io_; }

  // The reply's result, or its error object, as compact JSON text.
  std::string call(const std::string& method, const std::string& params_text) {
    nlohmann::json params = params_text.empty() ? nlohmann::json() : kjson::parse(params_text).value();
    rpc::JsonRpcRequest request{"2.0", 1, method, std::move(params)};
    auto reply = run_on(io_, server::dispatch(api::MethodTable::builtin(), state_, {}, std::move(request)));
    nlohmann::json body = kjson::parse(reply.to_json()).value();
    return kjson::to_string(body.contains("result") ? body["result"] : body["error"]);
  }
  nlohmann::json json_call(const std::string& method, const std::string& params_text) {
    return kjson::parse(call(method, params_text)).value();
  }

  // The JSON-RPC bodies the daemon received for `method` ("embed" or "rerank"), in order.
  std::vector<nlohmann::json> daemon_calls(const std::string& method) const {
    std::vector<nlohmann::json> calls;
    for (const std::string& line : complete_lines(record_path_)) {
      auto record = nlohmann::json::parse(line);
      if (record["target"] != "/rpc") continue;
      auto body = nlohmann::json::parse(record["body"].get<std::string>());
      if (body["method"] == method) calls.push_back(std::move(body));
    }
    return calls;
  }

  // The operation log, oldest first, each entry without its timestamp and id.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> entries;
    std::shared_lock lock(state_->logger()->entries()->lock);
    for (const auto& entry : state_->logger()->entries()->entries) {
      nlohmann::json e = logging::to_json(entry);
      e.erase("timestamp");
      e.erase("id");
      e.erase("duration_ms");
      entries.push_back(std::move(e));
    }
    return entries;
  }
  // The log entries written after the first `from`.
  std::vector<nlohmann::json> log_since(std::size_t from) const {
    auto entries = log();
    return std::vector<nlohmann::json>(entries.begin() + std::min(from, entries.size()), entries.end());
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  static std::vector<std::string> with_record(std::vector<std::string> args, const std::string& path) {
    args.push_back("--record");
    args.push_back(path);
    return args;
  }

  boost::asio::io_context io_;
  std::unique_ptr<TempDataDir> owned_dir_;
  std::filesystem::path dir_;
  std::string record_path_;
  standin::DaemonProcess daemon_;
  std::shared_ptr<AppState> state_;
};

}  // namespace kavo::testing
