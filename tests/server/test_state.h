#pragma once
// A shared state for tests: standalone (no process manager), no daemon client.
#include <memory>

#include <boost/asio/io_context.hpp>

#include "state.h"

namespace kavo::testing {

inline std::shared_ptr<AppState> test_state() {
  // Standalone, the operation log starts no forwarding task, so its executor never runs.
  static boost::asio::io_context unused;
  return std::make_shared<AppState>(1, "/nonexistent/corpus.pelm", ProcClient::standalone(), unused.get_executor());
}

}  // namespace kavo::testing
