#pragma once
// An in-process server for the MCP tests and a one-call helper that posts to /mcp.
#include <string>
#include <string_view>

#include "api/handler.h"
#include "http_test_client.h"
#include "in_process_server.h"
#include "server/routes.h"
#include "test_state.h"

namespace kavo::testing {

class McpServer {
 public:
  explicit McpServer(const api::MethodTable& methods = api::MethodTable::builtin())
      : server_(server::build_routes(test_state(), methods)) {}

  Response post_mcp(std::string_view body, std::string_view content_type = "application/json") {
    TestConnection c(server_.path());
    return c.roundtrip(post("/mcp", body, content_type));
  }
  const std::string& path() const { return server_.path(); }

 private:
  InProcessServer server_;
};

}  // namespace kavo::testing
