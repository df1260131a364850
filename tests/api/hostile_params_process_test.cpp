// Hostile params for every method and every MCP tool, sent to one real server: whatever a
// client sends, the reply is a JSON-RPC reply (or the body reader's rejection of text that is
// no JSON), the server stays up, a name that no namespace may have never acts on anything, its
// memory stays bounded and no file appears outside its data directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/handler.h"
#include "child_process.h"
#include "eventually.h"
#include "http_test_client.h"
#include "json_rpc.h"
#include "kavo_server.h"
#include "launcher.h"
#include "test_files.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// What the checks after a request depend on.
enum class Shape {
  any,         // some JSON value
  bad_name,    // a string no namespace may be called: acting on it must fail
  unparsable,  // text the body reader must reject before any method sees it
};

struct Hostile {
  std::string label;
  std::string text;  // JSON text, sent as written
  Shape shape = Shape::any;
};

std::string repeat(std::string_view unit, std::size_t n, std::string_view separator = ",") {
  std::string out;
  out.reserve(n * (unit.size() + separator.size()));
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += unit;
  }
  return out;
}

// Under AddressSanitizer every byte parsed costs several times more: the long values and the
// many-item arrays are shorter there (still far past any small buffer), to keep the run short.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kScale = 8;
#else
constexpr std::size_t kScale = 1;
#endif
constexpr std::size_t kLongString = (std::size_t{1} << 20) / kScale;

std::string json_string(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Names a client might try in order to reach a path: none may become a file or a directory.
struct EscapeNames {
  std::string absolute;    // under the test's root, outside the data directory
  std::string two_up;      // ../../{unique}: beside the test's root
  fs::path two_up_target;  // where that would land
};

EscapeNames escape_names(const fs::path& root) {
  const std::string unique = root.filename().string() + "-escaped";
  return {(root / "abs-escape").string(), "../../" + unique, root.parent_path() / unique};
}

std::vector<Hostile> hostile_values(const EscapeNames& names) {
  // Many items, but few enough that what the server legitimately does with them (an embedding
  // per distinct text, kept in its cache) stays small: the point is the count, not the work.
  std::string many_strings = "[";
  std::string many_docs = "[";
  for (std::size_t i = 0; i < 2'000 / kScale; ++i) many_strings += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  for (std::size_t i = 0; i < 1'000 / kScale; ++i) {
    many_docs += (i ? "," : "") + std::string(R"({"id":"d)") + std::to_string(i) + R"(","text":"t"})";
  }
  std::string many_members = "{";
  for (std::size_t i = 0; i < 5'000 / kScale; ++i) many_members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return {
      {"null", "null"},
      {"true", "true"},
      {"0", "0"},
      {"-1", "-1"},
      {"1.5", "1.5"},
      {"5.0", "5.0"},
      {"1e2", "1e2"},
      {"2^32+10", "4294967306"},
      {"2^62", "4611686018427387904"},
      {"2^63-1", "9223372036854775807"},
      {"2^63", "9223372036854775808"},
      {"2^64-1", "18446744073709551615"},
      {"2^64", "18446744073709551616"},
      {"-2^63-1", "-9223372036854775809"},
      {"1e308", "1e308"},
      {"-1e308", "-1e308"},
      {"1e-400", "1e-400"},
      {"1e309", "1e309", Shape::unparsable},
      {"-1e309", "-1e309", Shape::unparsable},
      {"5000 digits", repeat("9", 5000, ""), Shape::unparsable},
      {"empty string", R"("")"},
      {"string", R"("x")"},
      {"numeric string", R"("5")"},
      {"long string", json_string(std::string(kLongString, 'a')), Shape::bad_name},
      {"NUL in string", R"("a\u0000b")", Shape::bad_name},
      {"surrogate pair", R"("\ud83d\ude00")", Shape::bad_name},
      {"lone high surrogate", R"("\ud800")", Shape::unparsable},
      {"lone low surrogate", R"("\udc00x")", Shape::unparsable},
      {"empty object", "{}"},
      {"object", R"({"a":[1],"id":"x","text":"y","vector":[1]})"},
      {"empty array", "[]"},
      {"array of null", "[null]"},
      {"nested 100", repeat("[", 100, "") + repeat("]", 100, "")},
      {"nested 100000", repeat("[", 100'000, "") + repeat("]", 100'000, ""), Shape::unparsable},
      {"many strings", many_strings + "]"},
      {"many numbers", "[" + repeat("0", 20'000 / kScale) + "]"},
      {"many docs", many_docs + "]"},
      {"many members", many_members + "}"},
      {"..", R"("..")", Shape::bad_name},
      {".", R"(".")", Shape::bad_name},
      {"../x", R"("../x")", Shape::bad_name},
      {"a/b", R"("a/b")", Shape::bad_name},
      {"absolute path", json_string(names.absolute), Shape::bad_name},
      {"../../unique", json_string(names.two_up), Shape::bad_name},
      {"default/../default", R"("default/../default")", Shape::bad_name},
      {"10000 chars", json_string(std::string(10'000, 'n')), Shape::bad_name},
  };
}

// A namespace the call acts on (a bad name there must fail), or any other argument.
enum class Use { plain, target };

struct Arg {
  std::string name;
  std::string valid;  // JSON text of a value that reads
  Use use = Use::plain;
  // Where the hostile value also goes inside this argument: each a JSON text with one '@' that
  // the value replaces (a member of a document, an element of a vector).
  std::vector<std::string> inner = {};
};

std::string with_value(const std::string& shape, const std::string& value) {
  std::string out = shape;
  return out.replace(out.find('@'), 1, value);
}

struct MethodRow {
  std::string method;
  std::vector<Arg> args;
  bool object_only = false;   // reads named members only
  bool needs_corpus = false;  // swept once the corpus is there, where its work stays small
};

const std::string& unit_vector() {
  static const std::string v = "[" + repeat("0.05", 384) + "]";
  return v;
}

std::vector<MethodRow> method_rows() {
  const Arg ns{"namespace", R"("default")", Use::target};
  const std::string docs = R"([{"id":"h1","text":"hello"}])";
  const std::vector<std::string> doc_members = {R"([{"id":@,"text":"t"}])",
                                                R"([{"id":"h1","text":@}])",
                                                R"([{"id":"h1","text":"t","metadata":@}])",
                                                R"([[@,"t"]])",
                                                R"([["h1",@]])",
                                                "[@]"};
  const std::string vector_entries = R"([{"id":"v1","vector":)" + unit_vector() + "}]";
  const std::string rest_of_vector = repeat("0.05", 383);
  const std::vector<std::string> entry_members = {R"([{"id":@,"vector":)" + unit_vector() + "}]",
                                                  R"([{"id":"v1","vector":@}])",
                                                  R"([{"id":"v1","text":@,"vector":)" + unit_vector() + "}]",
                                                  R"([{"id":"v1","vector":[@,)" + rest_of_vector + "]}]", "[@]"};
  return {
      {"info", {}},
      {"health", {}},
      // Reads of a namespace that does not exist answer with empty figures and a null text.
      {"stats", {{"namespace", R"("default")"}}},
      {"embed", {{"texts", R"(["hello"])", Use::plain, {"[@]", R"(["a",@])"}}, {"quality", "1"}}},
      {"rerank",
       {{"query", R"("q")"},
        {"docs", R"([{"id":"a","text":"alpha"},{"id":"b","text":"beta"}])", Use::plain, doc_members},
        {"top_k", "2"}}},
      {"search",
       {{"query", R"("q")"},
        {"top_k", "3"},
        ns,
        {"rerank", "false"},
        {"filters", "{}", Use::plain, {R"({"book":@})", R"({"book":"b","page":@})"}}}},
      {"index.add", {{"docs", docs, Use::plain, doc_members}, ns}},
      {"index.get", {{"id", R"("h1")"}, {"namespace", R"("default")"}}},
      {"index.delete", {{"id", R"("h1")"}, ns}},
      {"index.clear", {ns}},
      {"index.count", {ns}},
      {"index.delete_db", {ns}},
      {"vectors.add", {{"entries", vector_entries, Use::plain, entry_members}, ns}},
      {"vectors.get", {{"id", R"("v1")"}, ns}},
      {"vectors.delete", {{"id", R"("v1")"}, ns}},
      {"vectors.search", {{"vector", unit_vector(), Use::plain, {"[@," + rest_of_vector + "]"}}, {"top_k", "3"}, ns}},
      {"namespace.list", {}},
      {"namespace.stats", {{"name", R"("default")", Use::target}}},
      {"namespace.create", {{"name", R"("hostile_ns")", Use::target}, {"quality", "1"}}},
      {"namespace.delete", {{"name", R"("no_such_ns")"}}},
      {"kvs.get", {ns, {"key", R"("k")"}}, true},
      {"kvs.set", {ns, {"key", R"("k")"}, {"value", R"("v")"}}, true},
      {"kvs.list", {ns, {"prefix", R"("k")"}}, true},
      {"kvs.clear", {ns}, true},
      {"kvs.delete", {ns, {"key", R"("k")"}}, true},
      {"logs.get",
       {{"limit", "5"}, {"operation", R"("search")"}, {"namespace", R"("default")"}, {"status", R"("complete")"}},
       true},
      {"logs.clear", {}},
      {"logs.stream", {{"since_id", "0"}}, true},
      {"corpus.stats", {}},
      {"corpus.download", {}, false, true},
      // The count stays 1 once the corpus is there: 2^62 would embed all of it.
      {"corpus.load", {{"count", "1"}, ns}},
      {"corpus.load_batch", {{"start_idx", "0"}, {"batch_size", "2"}, {"corpus_limit", "5"}, ns}, false, true},
      {"corpus.benchmark", {{"queries", R"(["q"])", Use::plain, {"[@]"}}, {"top_k", "3"}, ns}},
      {"corpus.job_status", {{"job_key", R"("corpus_load:default")"}}},
      {"corpus.download_status", {}},
      {"jobs.list", {}},
      {"jobs.status", {{"key", R"("x")"}}},
      {"jobs.cancel", {{"key", "42"}}},
      {"cache.stats", {}},
      {"cache.clear", {}},
  };
}

std::string positional(const std::vector<Arg>& args, std::size_t at, const std::string& value) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? "," : "") + (i == at ? value : args[i].valid);
  return out + "]";
}

std::string named(const std::vector<Arg>& args, std::size_t at, const std::string& value) {
  std::string out = "{";
  for (std::size_t i = 0; i < args.size(); ++i) {
    out += (i ? ",\"" : "\"") + args[i].name + "\":" + (i == at ? value : args[i].valid);
  }
  return out + "}";
}

std::string rpc_body(std::string_view method, const std::string& params) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + "\"";
  if (!params.empty()) body += ",\"params\":" + params;
  return body + "}";
}

std::string mcp_body(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}";
}

std::string tool_call(std::string_view tool, const std::string& arguments) {
  return mcp_body(R"({"name":")" + std::string(tool) + R"(","arguments":)" + arguments + "}");
}

std::set<fs::path> tree(const fs::path& root) {
  std::set<fs::path> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    paths.insert(it->path());
  }
  return paths;
}

bool is_under(const fs::path& path, const fs::path& dir) {
  auto rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// What a request is expected to end in.
enum class Expect {
  reply,      // any JSON-RPC reply
  failure,    // a JSON-RPC error, or an MCP result flagged isError
  rejection,  // the body reader's 400
  misshapen,  // the body reader's 422: JSON, but no request
};

// Requests whose envelope (not their params) is hostile, on both endpoints.
struct EnvelopeCase {
  std::string label;
  std::string body;
  Expect rpc;  // on /rpc
  Expect mcp;  // on /mcp, where the methods are the MCP protocol's
};

std::vector<EnvelopeCase> envelope_cases() {
  const std::string long_text = json_string(std::string(kLongString, 'i'));
  auto with_id = [](const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"health"})"; };
  auto with_method = [](const std::string& m) { return R"({"jsonrpc":"2.0","id":1,"method":)" + m + "}"; };
  const auto reply = Expect::reply, bad = Expect::misshapen, unparsable = Expect::rejection;
  return {
      {"long id", with_id(long_text), reply, reply},
      {"object id", with_id(R"({"a":[1,{"b":null}]})"), reply, reply},
      {"null id", with_id("null"), reply, reply},
      {"2^64 id", with_id("18446744073709551616"), reply, reply},
      {"-2^63-1 id", with_id("-9223372036854775809"), reply, reply},
      {"fractional id", with_id("1.5"), reply, reply},
      {"id nested 120", with_id(repeat("[", 120, "") + repeat("]", 120, "")), reply, reply},
      {"id nested 127", with_id(repeat("[", 127, "") + repeat("]", 127, "")), unparsable, unparsable},
      {"1e309 id", with_id("1e309"), unparsable, unparsable},
      {"long method", with_method(long_text), reply, reply},
      {"NUL in method", with_method(R"("a\u0000b")"), reply, reply},
      {"number method", with_method("5"), bad, bad},
      {"null method", with_method("null"), bad, bad},
      {"array method", with_method(R"(["health"])"), bad, bad},
      {"numeric jsonrpc", R"({"jsonrpc":2,"id":1,"method":"health"})", bad, bad},
      {"no method", R"({"jsonrpc":"2.0","id":1})", bad, bad},
      {"duplicate method", R"({"jsonrpc":"2.0","id":1,"method":"health","method":"info"})", bad, bad},
      {"empty object", "{}", bad, bad},
      {"scalar", "5", bad, bad},
      {"null", "null", bad, bad},
      {"string", R"("health")", bad, bad},
      {"empty array", "[]", bad, bad},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"health"}])", bad, bad},
      {"positional request", R"(["2.0",1,"health"])", reply, bad},
      {"five positions", R"(["2.0",1,"health",null,1])", unparsable, bad},
      {"text after the object", R"({"jsonrpc":"2.0","id":1,"method":"health"} and more)", reply, reply},
      {"byte order mark", "\xEF\xBB\xBF" + with_id("1"), unparsable, unparsable},
      {"invalid UTF-8", with_method("\"\xFF\xFE\""), unparsable, unparsable},
      {"empty body", "", unparsable, unparsable},
  };
}

Expect expect_of(Shape shape, Use use) {
  if (shape == Shape::unparsable) return Expect::rejection;
  if (shape == Shape::bad_name && use == Use::target) return Expect::failure;
  return Expect::reply;
}

// One connection to the server and the faults found so far.
class Sweep {
 public:
  explicit Sweep(KavoServer& server) : server_(server) { reconnect(); }

  // Sends one request; records what is wrong with the reply and whether the server still serves.
  void send(const std::string& what, std::string_view target, const std::string& body, Expect expect, bool mcp) {
    ++requests_;
    auto reply = connection_->try_roundtrip(post(target, body));
    if (!reply) {
      fault(what, "no reply (connection closed or timed out)");
      ++unanswered_;
      reconnect();
    } else {
      judge(what, *reply, expect, mcp);
    }
    auto health = connection_->try_roundtrip(get("/health"));
    if (!health || health->result_int() != 200) {
      fault(what, "GET /health did not answer after it");
      reconnect();
    }
  }

  // A server that stops answering ends the sweep after a few time-outs instead of one per case.
  bool alive() const { return server_.running() && dead_ == 0 && unanswered_ < 5; }
  std::size_t requests() const { return requests_; }
  const std::vector<std::string>& faults() const { return faults_; }
  TestConnection& connection() { return *connection_; }

 private:
  void reconnect() {
    try {
      connection_ = std::make_unique<TestConnection>(server_.socket_path(), 20s);
    } catch (const std::exception&) {
      ++dead_;
    }
  }

  void fault(const std::string& what, const std::string& why) { faults_.push_back(what + ": " + why); }

  void judge(const std::string& what, const Response& reply, Expect expect, bool mcp) {
    const std::string head = reply.body().substr(0, 300);
    if (expect == Expect::rejection || expect == Expect::misshapen) {
      const bool parse = expect == Expect::rejection;
      const std::string_view prefix = parse ? "Failed to parse the request body as JSON: "
                                            : "Failed to deserialize the JSON body into the target type: ";
      if (reply.result_int() != (parse ? 400 : 422) || !reply.body().starts_with(prefix)) {
        fault(what, "expected the " + std::string(parse ? "400" : "422") + " rejection, got " +
                        std::to_string(reply.result_int()) + " " + head);
      }
      return;
    }
    if (reply.result_int() != 200) return fault(what, "HTTP " + std::to_string(reply.result_int()) + " " + head);
    json body = json::parse(reply.body(), nullptr, false);
    if (!body.is_object() || body.value("jsonrpc", "") != "2.0") return fault(what, "no JSON-RPC reply: " + head);
    const bool has_result = body.contains("result");
    if (has_result == body.contains("error")) return fault(what, "neither result nor error alone: " + head);
    if (!has_result) {
      const json& error = body["error"];
      if (!error.is_object() || !error.contains("code") || !error["code"].is_number_integer() ||
          !error.contains("message") || !error["message"].is_string() || error["message"].get<std::string>().empty()) {
        return fault(what, "malformed error: " + head);
      }
      return;
    }
    bool failed = false;
    if (mcp) {
      const json& result = body["result"];
      const json* content = result.is_object() && result.contains("content") ? &result["content"] : nullptr;
      if (!content || !content->is_array() || content->empty() || !(*content)[0].is_object() ||
          !(*content)[0].contains("text") || !(*content)[0]["text"].is_string()) {
        return fault(what, "malformed tool result: " + head);
      }
      failed = result.value("isError", false);
    }
    if (expect == Expect::failure && !failed) fault(what, "a bad namespace name was taken: " + head);
  }

  KavoServer& server_;
  std::unique_ptr<TestConnection> connection_;
  std::vector<std::string> faults_;
  std::size_t requests_ = 0;
  int dead_ = 0;
  int unanswered_ = 0;
};

// Every shape of params for one method: none, each hostile value as the whole params, and each
// hostile value in each position from `first_arg` on, given by position and by name; too many
// and too few. With `first_arg` above 0 only those positions are swept.
void sweep_method(Sweep& sweep, const MethodRow& row, const std::vector<Hostile>& values, std::size_t first_arg = 0) {
  const auto& m = row.method;
  auto send = [&](const std::string& what, const std::string& params, Expect expect) {
    sweep.send(m + " " + what, "/rpc", rpc_body(m, params), expect, false);
  };
  if (first_arg == 0) {
    send("without params", "", Expect::reply);
    for (const auto& v : values) send("params=" + v.label, v.text, expect_of(v.shape, Use::plain));
  }
  for (std::size_t i = first_arg; i < row.args.size() && sweep.alive(); ++i) {
    const Arg& arg = row.args[i];
    for (const auto& v : values) {
      const Expect expect = expect_of(v.shape, arg.use);
      if (!row.object_only) send("[" + arg.name + "=" + v.label + "]", positional(row.args, i, v.text), expect);
      send("{" + arg.name + "=" + v.label + "}", named(row.args, i, v.text), expect);
      for (const auto& shape : arg.inner) {
        const std::string inside = with_value(shape, v.text);
        const std::string what = arg.name + " " + shape.substr(0, 40) + " @=" + v.label;
        const Expect plain = expect_of(v.shape, Use::plain);
        if (!row.object_only) send("[" + what + "]", positional(row.args, i, inside), plain);
        send("{" + what + "}", named(row.args, i, inside), plain);
      }
    }
  }
  if (first_arg > 0) return;
  std::string many = positional(row.args, row.args.size(), "");
  many.pop_back();
  many += std::string(row.args.empty() ? "" : ",") + R"("x",1,null,{},[])" + "]";
  send("too many positions", many, Expect::reply);
  send("10000 positions", "[" + repeat(R"("x")", 10'000) + "]", Expect::reply);
  if (!row.args.empty()) {
    std::vector<Arg> fewer(row.args.begin(), row.args.end() - 1);
    send("one position short", positional(fewer, fewer.size(), ""), Expect::reply);
  }
}

// tools/call with hostile arguments: whole, and in each argument of the tool's schema with the
// others valid.
void sweep_tool(Sweep& sweep, const json& tool, const MethodRow* row, const std::vector<Hostile>& values) {
  const std::string name = tool.at("name").get<std::string>();
  // Each member as the method's argument of that name, if it has one.
  auto arg_of = [&](const std::string& member) -> Arg {
    if (row) {
      for (const auto& arg : row->args) {
        if (arg.name == member) return arg;
      }
    }
    if (member == "use_reranker") return {member, "false"};
    return {member, "null"};
  };
  std::vector<Arg> members;
  for (const auto& [member, schema] : tool.at("inputSchema").at("properties").items())
    members.push_back(arg_of(member));
  auto send = [&](const std::string& what, const std::string& body, Expect expect) {
    sweep.send("mcp " + name + " " + what, "/mcp", body, expect, true);
  };
  send("without arguments", mcp_body(R"({"name":")" + name + R"("})"), Expect::reply);
  for (const auto& v : values) send("arguments=" + v.label, tool_call(name, v.text), expect_of(v.shape, Use::plain));
  for (std::size_t i = 0; i < members.size() && sweep.alive(); ++i) {
    for (const auto& v : values) {
      send("{" + members[i].name + "=" + v.label + "}", tool_call(name, named(members, i, v.text)),
           expect_of(v.shape, members[i].use));
      for (const auto& shape : members[i].inner) {
        send("{" + members[i].name + " " + shape.substr(0, 40) + " @=" + v.label + "}",
             tool_call(name, named(members, i, with_value(shape, v.text))), expect_of(v.shape, Use::plain));
      }
    }
  }
}

const MethodRow* row_of(const std::vector<MethodRow>& rows, std::string_view tool) {
  for (const auto& row : rows) {
    std::string method = row.method;
    std::replace(method.begin(), method.end(), '.', '_');
    if (method == tool) return &row;
  }
  return nullptr;
}

TEST(HostileParamsProcess, NoParamsCrashTheServerGrowItsMemoryOrReachOutsideItsDataDirectory) {
  TempDir root("kavo-hostile");
  const fs::path home = root / "home";
  const fs::path data = root / "data";
  const EscapeNames escapes = escape_names(root.path());
  const auto values = hostile_values(escapes);
  const auto rows = method_rows();

  // Every method of the table has its row.
  std::set<std::string> listed;
  for (const auto& row : rows) listed.insert(row.method);
  for (const auto& method : api::MethodTable::builtin().methods()) {
    EXPECT_TRUE(listed.contains(std::string(method.name))) << method.name << " has no row";
  }

  standin::DaemonProcess daemon;
  auto env = server_env(home.string(), daemon.url(), (root / "no-proc.sock").string());
  env["EMBEDDER_DATA"] = data.string();
  KavoServer server(env, root.path().string());
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  Sweep sweep(server);

  rpc_reply(sweep.connection(), "info");  // warms what the first call builds
  auto listed_tools = json::parse(
      sweep.connection().roundtrip(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")).body());
  const json& tool_list = listed_tools.at("result").at("tools");
  ASSERT_EQ(tool_list.size(), 33u);
  const long rss_before = process_status_kib(server.pid(), "VmRSS");
  const auto files_before = tree(root.path());

  // The operation log keeps the hostile names it was given (up to 2 MiB each, 500 entries):
  // the log methods are swept on a cleared log, and read once more at the end when it is full.
  auto clear_log_before = [&](std::string_view method) {
    if (method == "logs.get" || method == "logs_get") rpc_reply(sweep.connection(), "logs.clear");
  };
  auto sweep_tools = [&](bool with_corpus) {
    for (const auto& tool : tool_list) {
      const std::string name = tool.at("name").get<std::string>();
      const MethodRow* row = row_of(rows, name);
      if ((row && row->needs_corpus) != with_corpus || !sweep.alive()) continue;
      clear_log_before(name);
      sweep_tool(sweep, tool, row, values);
    }
  };

  const auto started = std::chrono::steady_clock::now();
  for (const auto& c : envelope_cases()) {
    sweep.send("envelope " + c.label, "/rpc", c.body, c.rpc, false);
    sweep.send("mcp envelope " + c.label, "/mcp", c.body, c.mcp, true);
  }
  for (const auto& row : rows) {
    if (row.needs_corpus || !sweep.alive()) continue;
    clear_log_before(row.method);
    sweep_method(sweep, row, values);
  }
  const long rss_first_pass = process_status_kib(server.pid(), "VmRSS");
  // The tools reach the same handlers with the same values: a second pass, after which the
  // server holds what it held after the first.
  sweep_tools(false);
  for (const auto& v : values) {
    if (!sweep.alive()) break;
    sweep.send("mcp tools/call params=" + v.label, "/mcp", mcp_body(v.text), expect_of(v.shape, Use::plain), true);
    sweep.send("mcp tools/call name=" + v.label, "/mcp", mcp_body(R"({"name":)" + v.text + "}"),
               expect_of(v.shape, Use::plain), true);
  }
  const long rss_second_pass = process_status_kib(server.pid(), "VmRSS");

  // With the corpus in place the corpus methods read further; their valid values keep each load
  // small, and corpus.load's count (2^62 would embed all of it) is swept only before.
  auto download = rpc_reply(sweep.connection(), "corpus.download");
  ASSERT_TRUE(download.contains("result")) << download.dump();
  // A bound against a hang only: the import takes a few seconds, more under a sanitizer.
  const bool imported = eventually(
      [&] { return rpc_reply(sweep.connection(), "corpus.stats").at("result").value("count", 0) > 0; }, 180s);
  ASSERT_TRUE(imported) << "the corpus import did not finish";
  for (const auto& row : rows) {
    if (row.needs_corpus && sweep.alive()) sweep_method(sweep, row, values);
    if (row.method == "corpus.load" && sweep.alive()) sweep_method(sweep, row, values, 1);
  }
  sweep_tools(true);
  sweep.send("logs.get of the full log", "/rpc", rpc_body("logs.get", R"({"limit":500})"), Expect::reply, false);
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_TRUE(sweep.alive()) << "the server ended: " << server.stderr_text().substr(0, 4000);
  const long rss_after = process_status_kib(server.pid(), "VmRSS");

  std::string report;
  for (std::size_t i = 0; i < sweep.faults().size() && i < 60; ++i) report += "\n  " + sweep.faults()[i];
  EXPECT_TRUE(sweep.faults().empty()) << sweep.faults().size() << " of " << sweep.requests() << " requests:" << report;

  // Memory. A request is at most 2 MiB; what the server keeps of the accepted ones (documents,
  // vectors, cached embeddings, the operation log, the engine's page caches over them, the
  // allocator's arenas on each thread) is what the first pass builds, measured at about 100 MiB
  // on this machine. The second pass sends the same values again and may add only a little
  // (log entries, pages of the caches): more means the server keeps what requests brought.
  const std::string figures = "VmRSS " + std::to_string(rss_before) + " kB, after the first pass " +
                              std::to_string(rss_first_pass) + " kB, after the second " +
                              std::to_string(rss_second_pass) + " kB, at the end " + std::to_string(rss_after) + " kB";
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer keeps freed memory resident in its quarantine: the RSS would show it.)
  EXPECT_LT(rss_second_pass - rss_first_pass, 96 * 1024) << figures;
  EXPECT_LT(rss_after - rss_before, 384 * 1024) << figures;
#endif

  // Nothing new outside the data directory but the server's own logs; no escaping name landed.
  for (const auto& path : tree(root.path())) {
    if (files_before.contains(path) || is_under(path, data) || is_under(path, home / "kavo/var")) continue;
    ADD_FAILURE() << "created outside the data directory: " << path;
  }
  for (const fs::path& target : {fs::path(escapes.absolute), escapes.two_up_target, root / "x", root / "escape",
                                 data / "a", data.parent_path() / "x"}) {
    EXPECT_FALSE(fs::exists(target)) << target;
  }
  const json namespaces = rpc_reply(sweep.connection(), "namespace.list").at("result");
  for (const auto& item : namespaces.value("namespaces", json::array())) {
    const std::string name = item.value("name", "");
    EXPECT_TRUE(!name.empty() && name.size() <= 64 &&
                name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                    std::string::npos)
        << name;
  }
  std::cout << sweep.requests() << " requests in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; " << figures << "\n";
  EXPECT_EQ(server.stop(SIGTERM, 20s), 0) << server.stderr_text().substr(0, 4000);
}

}  // namespace
}  // namespace kavo::testing
