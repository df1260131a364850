#pragma once
// Calls the status and log methods through the dispatcher, as a client's request would
// reach them, and reads the reply back as JSON.
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "api/handler.h"
#include "server/dispatcher.h"
#include "state.h"

namespace kavo::testing {

// The reply's text, as the server would send it, from the service's own method table.
inline std::string call_text(const std::shared_ptr<AppState>& state, const std::string& method,
                             nlohmann::json params = nullptr) {
  // One context for every call: a handler's blocking work posts its completion back to it,
  // and the pool thread may still be inside that post when the call returns.
  static boost::asio::io_context io;
  io.restart();
  rpc::JsonRpcRequest request{"2.0", 1, method, std::move(params)};
  auto future = boost::asio::co_spawn(io, server::dispatch(api::MethodTable::builtin(), state, {}, std::move(request)),
                                      boost::asio::use_future);
  io.run();
  return future.get().to_json();
}

// The reply's "result" member, or its "error" member when it failed.
inline nlohmann::json call(const std::shared_ptr<AppState>& state, const std::string& method,
                           nlohmann::json params = nullptr) {
  auto reply = nlohmann::json::parse(call_text(state, method, std::move(params)));
  return reply.contains("result") ? reply["result"] : reply["error"];
}

}  // namespace kavo::testing
