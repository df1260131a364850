// tools/list against the catalogue written out by hand in tools_list.json (one tool per line).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kjson/kjson.h"
#include "mcp_test_server.h"

namespace kavo::testing {
namespace {

// Reads the file named by KAVO_MCP_TOOLS_LIST and drops every '\n', so the one-tool-per-line file
// becomes one compact JSON array. Only newlines are removed, so any other whitespace in the file,
// such as a '\r' or a space between members, stays in the text and must also appear in the
// server's reply.
std::string golden_tools() {
  std::ifstream in(KAVO_MCP_TOOLS_LIST);
  std::stringstream text;
  text << in.rdbuf();
  std::string out;
  for (char c : text.str()) {
    if (c != '\n') out += c;
  }
  return out;
}

TEST(McpCatalogue, ToolsListMatchesTheGoldenTextByteForByte) {
  McpServer server;
  // The cursor "x" means nothing to the server. The reply must still be the whole catalogue in one
  // page, so tools/list ignores pagination.
  auto res = server.post_mcp(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_EQ(res.result_int(), 200);
  // The envelope members come in the order jsonrpc, id, result. Because the comparison is byte for
  // byte, the server's member order and spacing must match the hand-written file exactly.
  const std::string expected = R"({"jsonrpc":"2.0","id":1,"result":{"tools":)" + golden_tools() + "}}";
  EXPECT_EQ(res.body(), expected);
}

// Guards the hand-written file itself against slips the byte comparison cannot see.
TEST(McpCatalogue, GoldenTextKeepsTheCatalogueRules) {
  // Parses the same text the first test compares against, so these rules hold for what is actually
  // served.
  auto tools = kjson::parse(golden_tools());
  ASSERT_TRUE(tools.has_value());
  // Pins the count of 33 and the first and last names, so a tool that is added, dropped or moved
  // shows here as well as in the byte comparison.
  ASSERT_EQ(tools->size(), 33u);
  EXPECT_EQ((*tools)[0]["name"], "info");
  EXPECT_EQ((*tools)[32]["name"], "logs_stream");
  std::set<std::string> names;
  int with_required = 0;
  int bounded = 0;
  for (const auto& tool : *tools) {
    SCOPED_TRACE(tool["name"].dump());
    names.insert(tool["name"].get<std::string>());
    const auto& schema = tool["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], false);
    // A "required" list must be non-empty, and each name in it must be declared under
    // "properties".
    if (schema.contains("required")) {
      ++with_required;
      EXPECT_FALSE(schema["required"].empty());
      for (const auto& name : schema["required"]) EXPECT_TRUE(schema["properties"].contains(name));
    }
    for (const auto& [arg, prop] : schema["properties"].items()) {
      EXPECT_TRUE(prop.contains("description")) << arg;
      // Only an argument named "quality" may carry a minimum. With bounded expected to be 2,
      // exactly two tools bound their quality argument.
      if (prop.contains("minimum")) {
        ++bounded;
        EXPECT_EQ(arg, "quality");
      }
      // The description belongs on the array property itself, never on its item schema.
      if (prop.contains("items")) {
        EXPECT_FALSE(prop["items"].contains("description")) << arg;
      }
    }
  }
  // A set of 33 names from 33 tools proves that no name is repeated.
  EXPECT_EQ(names.size(), 33u);
  EXPECT_EQ(with_required, 17);
  EXPECT_EQ(bounded, 2);
}

}  // namespace
}  // namespace kavo::testing
