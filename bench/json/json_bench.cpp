// Reading and writing a 2 MiB index.add request body, the largest body the server accepts.

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kjson/kjson.h"
#include "rpc.h"
#include "types.h"

namespace {

// An index.add body just under 2,097,152 bytes: documents with prose (some non-ASCII and
// escapes), numeric and list metadata.
const std::string& index_add_body() {
  // Built once, on the first call, by an immediately invoked lambda.
  static const std::string body = [] {
    const std::string prose =
        "Retrieval-augmented generation pairs a language model with a search index. "
        "Each passage is embedded once and stored; at query time the nearest passages are "
        "fetched and handed to the model as context \u2014 caf\u00e9, na\u00efve, \u00fcber. "
        "A quoted \\\"phrase\\\" and a line break\\n end this paragraph.";
    // Params here are an object with named namespace and docs.
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"index.add","params":{"namespace":"default","docs":[)";
    const std::string tail = "]}}";
    std::string out = head;
    for (int i = 0;; ++i) {
      std::string doc = R"({"id":"doc-)" + std::to_string(i) + R"(","text":")" + prose +
                        R"(","metadata":{"source":"corpus/part-)" + std::to_string(i % 97) + R"(.txt","page":)" +
                        std::to_string(i % 400) + R"(,"score":0.)" + std::to_string(1000 + i % 9000) +
                        R"(,"tags":["alpha","beta","gamma"],"draft":false}})";
      // Counts one comma even for the first document, so the body never goes past the limit. For
      // example, 2,096,900 bytes so far, a 250-byte document and a 3-byte tail total 2,097,154, so
      // the loop stops.
      if (out.size() + 1 + doc.size() + tail.size() > 2'097'152) break;
      if (i > 0) out += ',';
      out += doc;
    }
    out += tail;
    return out;
  }();
  return body;
}

void BM_ReadRequest(benchmark::State& state) {
  const std::string& body = index_add_body();
  for (auto _ : state) {
    auto r = kavo::rpc::JsonRpcRequest::from_body(body);
    // A failed read is reported but the loop goes on timing.
    if (!r) state.SkipWithError("request did not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadRequest)->Unit(benchmark::kMillisecond);

void BM_ReadRequestAndDocs(benchmark::State& state) {
  const std::string& body = index_add_body();
  for (auto _ : state) {
    auto r = kavo::rpc::JsonRpcRequest::from_body(body);
    // Adds read_docs on top of the request read, so the difference from BM_ReadRequest is the cost
    // of converting the docs.
    auto docs = kavo::read_docs(r->params["docs"]);
    benchmark::DoNotOptimize(docs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadRequestAndDocs)->Unit(benchmark::kMillisecond);

void BM_SkipValue(benchmark::State& state) {
  const std::string& body = index_add_body();
  for (auto _ : state) {
    kjson::TextReader r(body);
    // Walks the whole body without building any values, showing the cost of scanning alone.
    bool ok = r.skip_value();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SkipValue)->Unit(benchmark::kMillisecond);

void BM_WriteValue(benchmark::State& state) {
  // Parsed once, outside the timing, so only writing is measured.
  const nlohmann::json value = *kjson::parse(index_add_body());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = kjson::to_string(value);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Uses the output size from the last iteration as the bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteValue)->Unit(benchmark::kMillisecond);

// Reference points: the value type's own parser and writer on the same body.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& body = index_add_body();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  // Parsed outside the loop, so only dump is timed.
  const nlohmann::json value = nlohmann::json::parse(index_add_body());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = value.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
