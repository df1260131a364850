// Request bytes and the strict reply readers of the embedder-daemon client, without a daemon.
#include "embedderd_client.h"

#include <gtest/gtest.h>

#include <bit>
#include <stdexcept>
#include <variant>

#include "kjson/kjson.h"

namespace kavo::embedderd_client {
namespace {

TEST(EmbedRequest, MembersInAscendingOrderWithIdOne) {
  struct Case {
    std::vector<std::string> texts;
    std::uint8_t quality;
    const char* bytes;
  };
  const Case cases[] = {
      {{"a", "b"}, 1, R"({"id":1,"jsonrpc":"2.0","method":"embed","params":{"quality":1,"texts":["a","b"]}})"},
      {{}, 4, R"({"id":1,"jsonrpc":"2.0","method":"embed","params":{"quality":4,"texts":[]}})"},
      {{"", "x", "x"}, 0, R"({"id":1,"jsonrpc":"2.0","method":"embed","params":{"quality":0,"texts":["","x","x"]}})"},
      {{"say \"hi\"\n\\ \x01 é ✓"},
       255,
       R"({"id":1,"jsonrpc":"2.0","method":"embed","params":{"quality":255,"texts":["say \"hi\"\n\\ \u0001 é ✓"]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(embed_request(c.texts, c.quality), c.bytes);
}

// Each document writes id before text and the tab is escaped. top_k is left out when absent, and
// the largest 32-bit value is written in full.
TEST(RerankRequest, DocsQueryAndOptionalTopK) {
  const std::vector<RerankDoc> docs = {{"d1", "first text"}, {"d2", "tab\there"}};
  EXPECT_EQ(rerank_request("what?", docs, std::nullopt),
            R"({"id":1,"jsonrpc":"2.0","method":"rerank","params":{"docs":[{"id":"d1","text":"first text"},)"
            R"({"id":"d2","text":"tab\there"}],"query":"what?"}})");
  EXPECT_EQ(rerank_request("q", docs, 5u),
            R"({"id":1,"jsonrpc":"2.0","method":"rerank","params":{"docs":[{"id":"d1","text":"first text"},)"
            R"({"id":"d2","text":"tab\there"}],"query":"q","top_k":5}})");
  EXPECT_EQ(rerank_request("q", {}, 4294967295u),
            R"({"id":1,"jsonrpc":"2.0","method":"rerank","params":{"docs":[],"query":"q","top_k":4294967295}})");
}

using Embeddings = std::vector<std::vector<float>>;

struct EmbedCase {
  const char* body;
  // Holds either the expected vectors or the exact error text.
  std::variant<Embeddings, std::string> expected;  // the vectors, or the error text
};

// Picks the branch from which alternative the case holds, so one table mixes successes and
// failures.
void check(const EmbedCase& c) {
  auto got = read_embed_reply(c.body);
  if (auto* want = std::get_if<Embeddings>(&c.expected)) {
    ASSERT_TRUE(got) << c.body << " -> " << got.error();
    EXPECT_EQ(*got, *want) << c.body;
  } else {
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << c.body;
  }
}

// Members other than result and error are ignored. The number of embeddings is not checked. error
// wins over a present result and may also come as a [code, message] array. A null result with a
// null error is "neither". The whole reply may be a [result, error] array, and an entry may be a
// [values, scale, precision] array.
TEST(EmbedReply, ResultsErrorsAndTheirPrecedence) {
  const EmbedCase cases[] = {
      {R"({"id":1,"jsonrpc":"2.0","result":{"embeddings":[{"values":[0.5,-1,2]},{"values":[]}],"precision":"fp16"}})",
       Embeddings{{0.5f, -1.0f, 2.0f}, {}}},
      {R"({"result":{"embeddings":[]}})", Embeddings{}},
      // The daemon's count is passed on as it is.
      {R"({"result":{"embeddings":[{"values":[1]},{"values":[2]},{"values":[3]}]}})", Embeddings{{1}, {2}, {3}}},
      {R"({"error":{"code":7,"message":"boom"}})", std::string("embedderd embed error 7: boom")},
      {R"({"error":{"code":-32000,"message":"still loading models"},"result":{"embeddings":[]}})",
       std::string("embedderd embed error -32000: still loading models")},
      {R"({"result":{"embeddings":[]},"error":[7,"array form"]})", std::string("embedderd embed error 7: array form")},
      {R"({"result":null,"error":null,"extra":{"deep":[1,2]}})",
       std::string("embedderd embed returned neither result nor error")},
      {R"({})", std::string("embedderd embed returned neither result nor error")},
      {R"([null,null])", std::string("embedderd embed returned neither result nor error")},
      {R"([{"embeddings":[[[3],null,null]]},null])", Embeddings{{3}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(EmbedReply, PrecisionAndInt8Decoding) {
  // f is 0.5/127, so -128 decodes to about -0.50394 and 127 to 0.5.
  const float f = 0.5f / 127.0f;
  // Only the exact text "int8" selects integers. "INT8", "fp32", "" and null all decode as floats,
  // and a null scale counts as absent. int8 values must be whole numbers from -128 to 127: 2.0 is
  // refused as a float, and 128 and -129 as out of range.
  const EmbedCase cases[] = {
      {R"({"result":{"embeddings":[{"precision":"int8","scale":0.5,"values":[-128,0,127]}]}})",
       Embeddings{{-128 * f, 0.0f, 127 * f}}},
      // The reply's precision is the default; an entry's own wins.
      {R"({"result":{"embeddings":[{"scale":2,"values":[127,-1]},{"precision":"fp16","values":[0.25]}],"precision":"int8"}})",
       Embeddings{{127 * (2.0f / 127.0f), -1 * (2.0f / 127.0f)}, {0.25f}}},
      {R"({"result":{"embeddings":[{"precision":"INT8","scale":0.5,"values":[1.5,2]}]}})", Embeddings{{1.5f, 2.0f}}},
      {R"({"result":{"embeddings":[{"precision":"fp32","values":[3]}],"precision":"int8"}})", Embeddings{{3.0f}}},
      {R"({"result":{"embeddings":[{"precision":"","values":[0.1]}]}})", Embeddings{{0.1f}}},
      {R"({"result":{"embeddings":[{"precision":null,"scale":null,"values":[0.1]}],"precision":null}})",
       Embeddings{{0.1f}}},
      // One bad entry fails the whole call.
      {R"({"result":{"embeddings":[{"scale":1,"values":[1]},{"values":[1]}],"precision":"int8"}})",
       std::string("int8 embedding missing scale")},
      {R"({"result":{"embeddings":[{"precision":"int8","scale":null,"values":[1]}]}})",
       std::string("int8 embedding missing scale")},
      {R"({"result":{"embeddings":[{"precision":"int8","scale":1,"values":[1,128]}]}})",
       std::string("invalid value: integer `128`, expected i8")},
      {R"({"result":{"embeddings":[{"precision":"int8","scale":1,"values":[-129]}]}})",
       std::string("invalid value: integer `-129`, expected i8")},
      {R"({"result":{"embeddings":[{"precision":"int8","scale":1,"values":[1,2.0]}]}})",
       std::string("invalid type: floating point `2.0`, expected i8")},
      {R"({"result":{"embeddings":[{"precision":"int8","scale":1,"values":{"a":1}}]}})",
       std::string("invalid type: map, expected a sequence")},
      {R"({"result":{"embeddings":[{"values":[1,"x"]}]}})", std::string("invalid type: string \"x\", expected f32")},
      {R"({"result":{"embeddings":[{"values":null}]}})", std::string("invalid type: null, expected a sequence")},
  };
  for (const auto& c : cases) check(c);
}

// "values" is read number by number, without a JSON value per element; what each precision
// makes of a list must stay what a typed read of the parsed list (i8 scaled, or f32) gives,
// faults and their texts included, whatever the list holds and wherever the precision stands.
std::expected<std::vector<float>, std::string> typed_read(const std::string& values, bool int8) {
  auto parsed = kjson::parse(values);
  if (!parsed) throw std::logic_error("not JSON: " + values);
  if (!int8) {
    auto floats = kjson::from_value<std::vector<float>>(*parsed);
    if (!floats) return std::unexpected(floats.error().to_string());
    return *floats;
  }
  auto ints = kjson::from_value<std::vector<std::int8_t>>(*parsed);
  if (!ints) return std::unexpected(ints.error().to_string());
  std::vector<float> out;
  // Uses the same value * (scale/127) order that the client's result is compared against bit for
  // bit.
  for (std::int8_t v : *ints) out.push_back(static_cast<float>(v) * (2.0f / 127.0f));
  return out;
}

TEST(EmbedReply, ValuesMeanWhatATypedReadOfTheListMeans) {
  // The lists cover int8 bounds, the unsigned and signed 64-bit edges and one past each, float
  // overflow and underflow, integers too wide for float, and mixes where the first fault decides.
  const char* lists[] = {
      "[]", "[0,1,-1,127,-128]", "[-0,0.0,-0.0]", "[0.5,-1.25,1e2,1E-3,2.5e+1]", "[5.0]", "[128]", "[-129]",
      "[18446744073709551615]", "[18446744073709551616]", "[-9223372036854775808]", "[-9223372036854775809]",
      "[123456789012345678901234567890]", "[1e39,-1e39,3.4028234663852886e38]", "[1e-50,4.9e-324]",
      "[0.1,0.2,0.30000000000000004]", "[16777217,9007199254740993]",
      // The first fault decides: an i8 fault only counts for int8, a non-number for both.
      "[1,300,\"x\"]", "[1,\"x\",300]", "[1,2.5,true]", "[true]", "[false]", "[null]", "[[1]]", "[{}]", "[{\"a\":[1]}]",
      "[\"\"]", "[\"a\\nb\\u00e9\"]", "[1,[2,[3]],\"x\"]",
      // Not a list at all.
      "null", "5", "-5", "1.5", "true", "\"abc\"", "{}", "{\"values\":[1]}",
  };
  for (const char* values : lists) {
    for (bool int8 : {false, true}) {
      // In the int8 case precision and scale come before values; the float case carries neither.
      const std::string precision = int8 ? R"("precision":"int8","scale":2,)" : "";
      const std::string body = R"({"result":{"embeddings":[{)" + precision + R"("values":)" + values + "}]}}";
      auto want = typed_read(values, int8);
      auto got = read_embed_reply(body);
      if (want) {
        ASSERT_TRUE(got) << body << " -> " << got.error();
        ASSERT_EQ(got->size(), 1u);
        ASSERT_EQ(got->front().size(), want->size()) << body;
        for (std::size_t i = 0; i < want->size(); ++i) {
          // Bit for bit: -0.0 and infinities included.
          EXPECT_EQ(std::bit_cast<std::uint32_t>(got->front()[i]), std::bit_cast<std::uint32_t>((*want)[i]))
              << body << " [" << i << "]";
        }
      } else {
        ASSERT_FALSE(got) << body;
        EXPECT_EQ(got.error(), want.error()) << body;
      }
    }
  }
}

TEST(EmbedReply, ValuesFaultsAndPrecisionInAnyMemberOrder) {
  // Matches the scale of 2 in the bodies below.
  const float f = 2.0f / 127.0f;
  const EmbedCase cases[] = {
      {R"({"result":{"embeddings":[{"values":[1,-2]}]}})", Embeddings{{1.0f, -2.0f}}},
      // The entry's precision and scale after its values, the reply's precision after the entries.
      {R"({"result":{"embeddings":[{"values":[1,-2],"scale":2,"precision":"int8"}]}})", Embeddings{{f, -2 * f}}},
      {R"({"result":{"embeddings":[{"values":[1,-2],"scale":2}],"precision":"int8"}})", Embeddings{{f, -2 * f}}},
      {R"({"result":{"precision":"int8","embeddings":[{"scale":2,"values":[1,-2]}]}})", Embeddings{{f, -2 * f}}},
      {R"({"result":{"embeddings":[{"values":[1.5],"precision":"fp16"}],"precision":"int8"}})", Embeddings{{1.5f}}},
      {R"({"result":{"embeddings":[{"values":[1.5]}],"precision":"int8"}})", std::string("int8 embedding missing scale")},
      {R"({"result":{"embeddings":[{"values":[1.5],"scale":1}],"precision":"int8"}})",
       std::string("invalid type: floating point `1.5`, expected i8")},
      {R"({"result":{"embeddings":[{"values":[1e2],"scale":1,"precision":"int8"}]}})",
       std::string("invalid type: floating point `100.0`, expected i8")},
      {R"({"result":{"embeddings":[{"values":[18446744073709551615],"scale":1,"precision":"int8"}]}})",
       std::string("invalid value: integer `18446744073709551615`, expected i8")},
      // The positional form of an entry: values, scale, precision.
      {R"({"result":{"embeddings":[[[1,-2],2,"int8"],[[0.5],null,null]]}})", Embeddings{{f, -2 * f}, {0.5f}}},
      {R"({"result":{"embeddings":[[[1,"x"],2,"int8"]]}})", std::string("invalid type: string \"x\", expected i8")},
      // Later entries are still read after an entry whose values hold a fault: the first bad entry wins.
      {R"({"result":{"embeddings":[{"values":[1]},{"values":[true,1]},{"values":"x"}]}})",
       std::string("invalid type: boolean `true`, expected f32")},
  };
  for (const auto& c : cases) check(c);
}

TEST(EmbedReply, SyntaxFaultsInsideValuesAreTheParsersOwn) {
  // Elements after a fault are still checked: the text must be JSON throughout.
  // The values list is the fifth level: 123 more make the first one beyond the limit.
  const std::string too_deep = std::string(123, '[') + std::string(123, ']');
  const std::string bodies[] = {
      R"({"result":{"embeddings":[{"values":[1,"x",1.2.3]}]}})",
      R"({"result":{"embeddings":[{"values":[1,"x",[1,}]}]}})",
      R"({"result":{"embeddings":[{"values":[1,2,]}]}})",
      R"({"result":{"embeddings":[{"values":[1 2]}]}})",
      R"({"result":{"embeddings":[{"values":[01]}]}})",
      R"({"result":{"embeddings":[{"values":[-]}]}})",
      R"({"result":{"embeddings":[{"values":[1e]}]}})",
      R"({"result":{"embeddings":[{"values":[1e400]}]}})",
      R"({"result":{"embeddings":[{"values":[nul]}]}})",
      R"({"result":{"embeddings":[{"values":["\ud800"]}]}})",
      R"({"result":{"embeddings":[{"values":[1,2)",
      R"({"result":{"embeddings":[{"values":)",
      R"({"result":{"embeddings":[{"values":[1,"x",)" + too_deep + "]}]}}",
      R"({"result":{"embeddings":[{"values":[)" + too_deep + "]}]}}",
  };
  for (const auto& body : bodies) {
    // Each body must fail kjson's own parse first. The reader's text must then be exactly that
    // error with the decoding prefix, so a fault such as "x" found earlier in the list must not
    // hide a later syntax fault.
    auto parsed = kjson::parse(body);
    ASSERT_FALSE(parsed) << body;
    auto got = read_embed_reply(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error(), "error decoding response body: " + parsed.error().to_string()) << body;
  }
}

TEST(EmbedReply, Int8ScaleHalfGivesTheDocumentedComponents) {
  auto got = read_embed_reply(R"({"result":{"embeddings":[{"precision":"int8","scale":0.5,"values":[-128,0,127]}]}})");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->at(0).size(), 3u);
  // -128 times 0.5/127 is -0.5039..., so a tolerance is used; 127 gives the scale itself, 0.5,
  // which is compared exactly.
  EXPECT_NEAR(got->at(0)[0], -0.50394f, 1e-5f);
  EXPECT_EQ(got->at(0)[1], 0.0f);
  EXPECT_EQ(got->at(0)[2], 0.5f);
}

// Columns count up to the character where the fault was found. "not json" fails at column 2
// because "n" starts an identifier and "o" breaks it, and "" fails at column 0. A reply array must
// have exactly two elements. Field types are strict: scale must be a number, precision a string,
// code an integer.
TEST(EmbedReply, UnreadableRepliesAreBodyDecodingErrors) {
  const std::string prefix = "error decoding response body: ";
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"not json", "expected ident at line 1 column 2"},
      {R"({"result":{"embeddings":[]}} x)", "trailing characters at line 1 column 30"},
      {"null", "invalid type: null, expected struct RpcResponse at line 1 column 4"},
      {"[]", "invalid length 0, expected struct RpcResponse with 2 elements at line 1 column 2"},
      {"[null]", "invalid length 1, expected struct RpcResponse with 2 elements at line 1 column 6"},
      {"[null,null,null]", "trailing characters at line 1 column 12"},
      {R"({"result":{"embeddings":[]},"result":null})", "duplicate field `result` at line 1 column 36"},
      {R"({"result":{}})", "missing field `embeddings` at line 1 column 12"},
      {R"({"result":{"embeddings":[{"scale":1}]}})", "missing field `values` at line 1 column 36"},
      {R"({"result":{"embeddings":[{"values":[1],"values":[2]}]}})", "duplicate field `values` at line 1 column 47"},
      {R"({"result":{"embeddings":[{"values":[1],"scale":"1"}]}})",
       "invalid type: string \"1\", expected f32 at line 1 column 50"},
      {R"({"result":{"embeddings":[{"values":[1],"precision":8}]}})",
       "invalid type: integer `8`, expected a string at line 1 column 52"},
      {R"({"result":{"embeddings":{}}})", "invalid type: map, expected a sequence at line 1 column 24"},
      {R"({"error":{"code":7}})", "missing field `message` at line 1 column 19"},
      {R"({"error":{"code":"7","message":"m"}})", "invalid type: string \"7\", expected i64 at line 1 column 20"},
      {R"({"error":{"code":1.5,"message":"m"}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 20"},
      // The whole reply must be readable before "error" can win.
      {R"({"error":{"code":7,"message":"boom"},"result":[1]})",
       "invalid type: integer `1`, expected a sequence at line 1 column 48"},
  };
  for (const auto& [body, message] : cases) {
    auto got = read_embed_reply(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error(), prefix + message) << body;
  }
}

// Hits keep their order and scores. Unknown members such as "extra" are dropped. Object metadata
// is kept, null metadata counts as absent, and a hit may be [id, score] or [id, score, metadata].
TEST(RerankReply, HitsComeBackUnchanged) {
  auto got = read_rerank_reply(
      R"({"id":9,"jsonrpc":"2.0","result":[{"id":"b","score":0.25,"extra":[1]},{"id":"a","score":1,"metadata":{"k":"v"}},)"
      R"({"id":"c","score":0.5,"metadata":null},["d",2],["e",3,[1]]]})");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 5u);
  const char* ids[] = {"b", "a", "c", "d", "e"};
  const float scores[] = {0.25f, 1.0f, 0.5f, 2.0f, 3.0f};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*got)[i].id, ids[i]);
    EXPECT_EQ((*got)[i].score, scores[i]);
  }
  EXPECT_FALSE((*got)[0].metadata);
  EXPECT_EQ((*got)[1].metadata, nlohmann::json({{"k", "v"}}));
  EXPECT_FALSE((*got)[2].metadata);
  EXPECT_EQ((*got)[4].metadata, nlohmann::json({1}));
}

TEST(RerankReply, EmptyWithoutResultErrorWinsStrictOtherwise) {
  // nullptr marks bodies that must read as an empty success. A null, absent or empty result gives
  // no hits, and error wins over an empty result. Anything else is read strictly: a map result,
  // missing or duplicate fields, wrong types, positional hits of the wrong length and trailing
  // text all fail with a located message.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"result":null})", nullptr},
      {R"({"jsonrpc":"2.0","id":1})", nullptr},
      {R"({"result":[]})", nullptr},
      {R"({"error":{"code":7,"message":"boom"},"result":[]})", "embedderd rerank error 7: boom"},
      {R"({"result":{"embeddings":[]}})",
       "error decoding response body: invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"result":[{"id":"a"}]})", "error decoding response body: missing field `score` at line 1 column 21"},
      {R"({"result":[{"score":1}]})", "error decoding response body: missing field `id` at line 1 column 22"},
      {R"({"result":[{"id":"a","id":"b","score":1}]})",
       "error decoding response body: duplicate field `id` at line 1 column 25"},
      {R"({"result":[{"id":"a","score":"1"}]})",
       "error decoding response body: invalid type: string \"1\", expected f32 at line 1 column 32"},
      {R"({"result":[{"id":5,"score":1}]})",
       "error decoding response body: invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"result":[["a",1,null,4]]})", "error decoding response body: trailing characters at line 1 column 24"},
      {R"({"result":[["a"]]})",
       "error decoding response body: invalid length 1, expected struct Hit with 3 elements at line 1 column 16"},
      {R"({"result":[true]})",
       "error decoding response body: invalid type: boolean `true`, expected struct Hit at line 1 column 15"},
      {R"({"result":[]}])", "error decoding response body: trailing characters at line 1 column 14"},
  };
  for (const auto& [body, error] : cases) {
    auto got = read_rerank_reply(body);
    // A success here must also be empty, since none of these bodies carries a hit.
    if (error == nullptr) {
      ASSERT_TRUE(got) << body << " -> " << got.error();
      EXPECT_TRUE(got->empty()) << body;
    } else {
      ASSERT_FALSE(got) << body;
      EXPECT_EQ(got.error(), error) << body;
    }
  }
}

}  // namespace
}  // namespace kavo::embedderd_client
