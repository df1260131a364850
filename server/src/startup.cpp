#include "server/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/stats.h"
#include "logger/event.h"
#include "logging/tracing.h"
#include "server/environment.h"
#include "server/listener.h"
#include "server/routes.h"
#include "proc_client.h"
#include "state.h"

namespace kavo::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kavo_embedder";

// Length of the White_Space character starting at text[i], 0 if there is none.
std::size_t whitespace_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  unsigned c0 = byte(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (c0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;                    // U+0085, U+00A0
  if (c0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;                       // U+1680
  if (c0 == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF))
    return byte(2) >= 0x80 ? 3 : 0;                                                     // U+2000-200A, 2028, 2029, 202F
  if (c0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;                       // U+205F
  if (c0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;                       // U+3000
  return 0;
}

// Length of the White_Space character ending at text[end - 1], 0 if there is none.
std::size_t whitespace_before(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (whitespace_at(text, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = whitespace_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = whitespace_before(text, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

Result<EmbedderdSource> embedderd_source() {
  EmbedderdSource source;
  if (auto raw = env_utf8("KAVO_EMBEDDERD_URL")) {
    std::string_view trimmed = trim_unicode_whitespace(*raw);
    if (trimmed.empty()) return std::unexpected(Error("KAVO_EMBEDDERD_URL is set but empty"));
    source.configured_url = std::string(trimmed);
    source.from_environment = true;
  } else {
    source.configured_url = std::string(kDefaultEmbedderdUrl);
  }
  std::string_view base = source.configured_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  source.base_url = std::string(base);
  return source;
}

std::string discovery_timeout_message(const EmbedderdSource& source) {
  if (source.from_environment) {
    return fmt::format(
        "KAVO_EMBEDDERD_URL='{}' is set but the daemon did not respond to /health within 30s. Start kavo_embedderd "
        "or unset the variable to fall back to the loopback default.",
        source.configured_url);
  }
  return fmt::format(
      "kavo_embedderd at default {} did not respond to /health within 30s. Start kavo_embedderd (e.g. "
      "`kavo_embedder --start`) or set KAVO_EMBEDDERD_URL.",
      source.configured_url);
}

asio::awaitable<Result<void>> await_healthy(const HealthProbe& probe, const EmbedderdSource& source,
                                            DiscoverySchedule schedule) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto deadline = std::chrono::steady_clock::now() + schedule.deadline;
  auto backoff = schedule.first_backoff;
  for (;;) {
    if (co_await probe()) co_return Result<void>{};
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(Error(discovery_timeout_message(source)));
    }
    timer.expires_after(backoff);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    backoff = std::min(backoff * 2, schedule.max_backoff);
  }
}

Result<std::string> data_dir() {
  if (auto dir = env_utf8("EMBEDDER_DATA")) {
    // An empty value would put the databases at the file-system root.
    if (dir->empty()) return std::unexpected(Error("EMBEDDER_DATA is set but empty"));
    return *dir;
  }
  if (auto home = env_utf8("HOME")) return *home + "/kavo/var/embedder/data";
  return std::string("./data");
}

std::uint64_t process_memory_bytes() { return api::stats::get_process_memory(); }

}  // namespace kavo::server

namespace kavo::server {

asio::awaitable<Result<Discovered>> discover_embedderd() {
  auto source = embedderd_source();
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto client = EmbedderdClient::create(source->base_url);
  if (!client) {
    std::string context = source->from_environment
                              ? fmt::format("Invalid KAVO_EMBEDDERD_URL '{}'", source->configured_url)
                              : fmt::format("Failed to build default embedderd client for '{}'", source->configured_url);
    co_return std::unexpected(Error(std::move(client.error())).context(std::move(context)));
  }
  const EmbedderdClient& ready = *client;
  HealthProbe probe = [&ready]() { return ready.health(); };
  auto healthy = co_await await_healthy(probe, *source);
  if (!healthy) co_return std::unexpected(std::move(healthy.error()));
  co_return Discovered{std::move(*client), std::move(source->configured_url)};
}

asio::awaitable<Result<void>> run_server(asio::io_context& workers) {
  logging::init_tracing();
  KLOG_INFO(kTarget, "KavoEmbedder Server starting...");

  ProcClient proc_client = co_await ProcClient::connect();
  if (proc_client.is_linked()) {
    KLOG_INFO(kTarget, "Connected to kavo_proc for log forwarding and job tracking");
  } else {
    KLOG_INFO(kTarget, "Kavo Proc not available — running standalone (log forwarding disabled)");
  }

  auto discovered = co_await discover_embedderd();
  if (!discovered) {
    co_return std::unexpected(std::move(discovered.error()).context("kavo_embedderd is required but not reachable"));
  }
  KLOG_INFO(kTarget, "Using kavo_embedderd at {} — embed/rerank delegated", discovered->configured_url);

  auto data = data_dir();
  if (!data) co_return std::unexpected(std::move(data.error()));
  std::error_code mkdir_error;
  std::filesystem::create_directories(*data, mkdir_error);  // mode 0777 before the umask
  if (mkdir_error) {
    co_return std::unexpected(Error(fmt::format("{} (os error {})", mkdir_error.message(), mkdir_error.value()))
                                  .context("Failed to create data directory"));
  }

  // Steps 5 and 6 (namespaces, embedding cache) are wired in with their modules; until then
  // there are no namespaces to count.
  const std::size_t namespace_count = 0;
  const std::uint64_t document_count = 0;
  const std::uint64_t storage_bytes = 0;
  KLOG_INFO(kTarget, "Loaded {} namespaces with {} total documents", namespace_count, document_count);

  std::string corpus_path = *data + "/corpus.pelm";
  auto state = std::make_shared<AppState>(AppState::with_embedderd_client(
      AppState(1, std::move(corpus_path), std::move(proc_client), workers.get_executor()),
      std::make_shared<const EmbedderdClient>(std::move(discovered->client))));
  auto router = build_routes(state);

  auto dir = socket_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  std::filesystem::path path = socket_path(*dir);
  if constexpr (klog::statically_enabled(klog::Level::Info)) {
    double storage_mb = static_cast<double>(storage_bytes) / 1048576.0;
    double memory_mb = static_cast<double>(process_memory_bytes()) / 1048576.0;
    KLOG_INFO(kTarget, "embedderd={} namespaces={} storage={:.2f}MB memory={:.1f}MB socket={}",
              discovered->configured_url, namespace_count, storage_mb, memory_mb, path.native());
  }
  co_return co_await serve(std::move(router), *dir, path, workers);
}

}  // namespace kavo::server
