#pragma once
// A stand-in for the process manager kavo_proc: HTTP/1.1 on a Unix socket, POST /rpc,
// the methods "job.list", "job.status", "job.cancel" and "logs.insert". Another target
// is answered 404 with the body "no route", another method 405, whatever the switches.
//
// It records every connection (a probe that sends nothing counts too) and every
// request with its exact bytes, and it can be switched, for all methods or for one,
// to answer with an error member, a chosen result, a chosen HTTP reply, raw bytes,
// to close without replying, or to never reply. It runs on a thread of its own;
// every member function is safe to call from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

class StandinProc {
 public:
  // What to answer to a request.
  struct Normal {};  // the method's own behaviour (below)
  struct RpcError {  // a reply with this error member
    std::int64_t code = -32000;
    std::string message;
    std::optional<nlohmann::json> data;
  };
  struct Result {  // a reply whose result member is this JSON text, as it stands
    std::string json;
  };
  struct Reply {  // a well-formed HTTP reply with this status and body
    unsigned status = 200;
    std::string body;
  };
  struct Bytes {  // exactly these bytes, then the connection is closed
    std::string raw;
  };
  struct Close {};  // read the request, close without a reply
  struct Hang {};   // read the request, never reply; the connection stays open until the client leaves
  using Mode = std::variant<Normal, RpcError, Result, Reply, Bytes, Close, Hang>;

  struct Request {
    std::string raw;   // every byte of the request, head and body
    std::string head;  // request line and headers, up to and including the empty line
    std::string body;
    std::string method;  // the JSON-RPC method, empty when the body is no JSON-RPC object
    nlohmann::json params;
    nlohmann::json id;
    bool eof_after_reply = false;  // the client ended its side after the reply
  };

  // Binds socket_path (removing a stale file) and starts serving.
  explicit StandinProc(std::string socket_path);
  ~StandinProc();  // stops and removes the socket file
  StandinProc(const StandinProc&) = delete;
  StandinProc& operator=(const StandinProc&) = delete;

  const std::string& socket_path() const { return socket_path_; }

  // method empty: the mode of every method without a mode of its own.
  void set_mode(Mode mode, const std::string& method = "");
  // Jobs for "job.list", "job.status" and "job.cancel"; each is a JSON object with an "id".
  void set_jobs(std::vector<nlohmann::json> jobs);

  std::size_t connections() const;
  std::vector<Request> requests() const;
  std::vector<nlohmann::json> inserted_logs() const;  // params of every answered logs.insert
  std::vector<std::int64_t> cancelled() const;        // ids of every "job.cancel" that found its job

  // Waits until pred holds for (connections, requests) or the timeout passes.
  bool wait_until(const std::function<bool(std::size_t, const std::vector<Request>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::string socket_path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
