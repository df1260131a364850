// Costs of the embedder-daemon client: building request bodies, reading replies, and whole
// round trips through the HTTP client against the stand-in daemon on loopback.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "embedderd_client.h"
#include "launcher.h"
#include "model.h"

namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::vector<std::string> make_texts(std::size_t n) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) {
    texts.push_back("Question " + std::to_string(i) +
                    ": which river flows through the capital city, and how long is it? \"quoted\" words\n"
                    "and a second line with some more words to make a typical passage of text.");
  }
  return texts;
}

// A reply as the stand-in daemon writes it.
std::string embed_reply(std::size_t entries, std::size_t dim, bool int8) {
  json embeddings = json::array();
  auto texts = make_texts(entries);
  for (const auto& t : texts) {
    auto v = standin::embed_text(t, dim);
    if (int8) {
      auto q = standin::quantize_int8(v);
      embeddings.push_back({{"scale", q.scale}, {"values", q.values}});
    } else {
      json values = json::array();
      for (float x : v) values.push_back(static_cast<double>(standin::round_to_half(x)));
      embeddings.push_back({{"values", values}});
    }
  }
  json reply = {
      {"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"embeddings", embeddings}, {"precision", int8 ? "int8" : "fp16"}}}};
  return reply.dump();
}

void BM_EmbedRequest(benchmark::State& state) {
  // The texts are built before the timed loop, so only `embed_request` is measured.
  auto texts = make_texts(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = kavo::embedderd_client::embed_request(texts, 1);
    // The body sizes are summed over all iterations, so the reported byte rate is output bytes per
    // second.
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EmbedRequest)->Arg(1)->Arg(256);

void BM_ReadEmbedReply(benchmark::State& state) {
  const bool int8 = state.range(1) != 0;
  // The reply is built once with 768-value vectors: range(0) sets the entry count and a nonzero
  // range(1) selects int8, so Args({64, 1}) parses 64 int8 entries per iteration.
  std::string body = embed_reply(static_cast<std::size_t>(state.range(0)), 768, int8);
  for (auto _ : state) {
    auto vectors = kavo::embedderd_client::read_embed_reply(body);
    if (!vectors) state.SkipWithError(vectors.error().c_str());
    benchmark::DoNotOptimize(vectors);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size() * state.iterations()));
  // Items are entries times iterations, so Args({64, 0}) counts 64 vectors per parse.
  state.SetItemsProcessed(state.range(0) * state.iterations());
  state.SetLabel(int8 ? "int8" : "fp16");
}
BENCHMARK(BM_ReadEmbedReply)->Args({1, 0})->Args({64, 0})->Args({64, 1});

void BM_ReadRerankReply(benchmark::State& state) {
  // The hits have ids doc-0 upward and scores 1/(i+1), which gives 1.0, 0.5, 0.333 and so on.
  json hits = json::array();
  for (int i = 0; i < state.range(0); ++i)
    hits.push_back({{"id", "doc-" + std::to_string(i)}, {"score", 1.0 / (i + 1)}});
  std::string body = json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", hits}}.dump();
  for (auto _ : state) {
    auto got = kavo::embedderd_client::read_rerank_reply(body);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size() * state.iterations()));
}
BENCHMARK(BM_ReadRerankReply)->Arg(100);

// One io_context on a thread of its own for the round-trip benchmarks.
struct Loop {
  asio::io_context io;
  // The work guard keeps `io.run()` from returning while nothing is queued, so the thread stays
  // alive between iterations.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Members start in declaration order, so the thread runs only after `io` and `guard` exist.
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    // Resetting the guard lets `run()` return once the queued work drains, and the join must come
    // before the `std::thread` is destroyed.
    guard.reset();
    thread.join();
  }
};

void BM_HealthRoundTrip(benchmark::State& state) {
  // The daemon and client are set up outside the timed loop, and `loop` is declared last, so its
  // thread is joined before the client and daemon are destroyed.
  standin::DaemonProcess daemon;
  auto client = kavo::EmbedderdClient::create(daemon.url());
  Loop loop;
  for (auto _ : state) {
    // `use_future` turns the coroutine into a future, and `get()` blocks this thread until the
    // call finishes on the loop thread, so each iteration is one complete round trip.
    bool up = asio::co_spawn(loop.io, client->health(), asio::use_future).get();
    if (!up) state.SkipWithError("daemon down");
  }
}
// The work runs on the loop thread, so this thread's CPU time would show little more than waiting
// and real time is used instead.
BENCHMARK(BM_HealthRoundTrip)->UseRealTime();

void BM_EmbedRoundTrip(benchmark::State& state) {
  standin::DaemonProcess daemon;
  auto client = kavo::EmbedderdClient::create(daemon.url());
  auto texts = make_texts(static_cast<std::size_t>(state.range(0)));
  Loop loop;
  for (auto _ : state) {
    auto vectors = asio::co_spawn(loop.io, client->embed(texts, 1), asio::use_future).get();
    if (!vectors) state.SkipWithError(vectors.error().c_str());
  }
  // Each call embeds range(0) texts, so Arg(32) counts 32 items per iteration.
  state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_EmbedRoundTrip)->Arg(1)->Arg(32)->UseRealTime();

// Many calls in flight at once share the client's connection pool.
void BM_ConcurrentEmbeds(benchmark::State& state) {
  standin::DaemonProcess daemon;
  auto client = kavo::EmbedderdClient::create(daemon.url());
  auto texts = make_texts(1);
  Loop loop;
  const int in_flight = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // All futures are created before any `get()`, so the `in_flight` calls are outstanding
    // together on the loop.
    std::vector<std::future<std::expected<kavo::Embeddings, kavo::EmbedderdError>>> calls;
    for (int i = 0; i < in_flight; ++i)
      calls.push_back(asio::co_spawn(loop.io, client->embed(texts, 1), asio::use_future));
    for (auto& c : calls) {
      if (!c.get()) state.SkipWithError("embed failed");
    }
  }
  // With Arg(16), each iteration counts 16 items.
  state.SetItemsProcessed(in_flight * state.iterations());
}
BENCHMARK(BM_ConcurrentEmbeds)->Arg(16)->UseRealTime();

}  // namespace

// The framework supplies `main`, which runs every benchmark registered above with its arguments.
BENCHMARK_MAIN();
