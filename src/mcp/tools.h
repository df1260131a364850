#pragma once
// The catalogue of the 33 MCP tools that "tools/list" offers: each tool's name, its one-line
// description and the JSON Schema of its arguments object. The schemas only describe; a call
// is never checked against them (the handlers apply their own parameter rules).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavo::mcp {

struct McpToolDef {
  std::string name;
  std::string description;
  nlohmann::json inputSchema;

  // {"description", "inputSchema", "name"}: the tool as "tools/list" writes it.
  nlohmann::json to_json() const;
};

// A new copy of the catalogue, in its fixed order ("info" first, "logs_stream" last).
std::vector<McpToolDef> build_tool_list();

}  // namespace kavo::mcp
