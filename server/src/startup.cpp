/*
 * Brings the server up in a fixed order. It connects the proc client, then finds and health-checks
 * the embedding daemon, then resolves and creates the data directory. Next it opens the namespaces
 * and the embedding cache on the blocking pool, builds the shared application state and routes,
 * and finally serves on a socket. Each step returns early with an error that carries context, so a
 * failure stops startup before any later resource is opened. Discovery repeats the daemon's health
 * probe with a doubling backoff until a deadline.
 */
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
#include "kbase/os_error.h"
#include "kbase/white_space.h"
#include "logger/event.h"
#include "server/listener.h"
#include "server/routes.h"
#include "namespace.h"
#include "proc_client.h"
#include "runtime.h"
#include "state.h"
#include "storage/embedding_cache.h"

namespace kavo::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kavo_embedder";

}  // namespace

Result<EmbedderdSource> embedderd_source(const Config& config) {
  EmbedderdSource source;
  if (auto raw = config.embedderd_url.utf8()) {
    std::string_view trimmed = kbase::trim_white_space(*raw);
    // A value made only of white space counts as empty and is an error rather than falling back to
    // the default.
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

// The hint depends on where the URL came from: a value from the environment suggests unsetting it,
// and the default suggests setting it.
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

// Probes first and sleeps only before a retry, so a daemon that is already healthy is found with
// no wait. The deadline is checked only after a failed probe, so the last probe may start after
// the deadline. With a first backoff of 1 and a maximum of 4, the waits run 1, 2, 4, 4 and so on.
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
    // as_tuple keeps a failed or cancelled wait from throwing; the loop then simply probes again.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    backoff = std::min(backoff * 2, schedule.max_backoff);
  }
}

Result<std::string> data_dir(const Config& config) {
  if (auto dir = config.data_dir.utf8()) {
    // An empty value would put the databases at the file-system root.
    if (dir->empty()) return std::unexpected(Error("EMBEDDER_DATA is set but empty"));
    return *dir;
  }
  if (auto home = config.home.utf8()) return *home + "/kavo/var/embedder/data";
  return std::string("./data");
}

// Read once, for the memory figure in the start-up summary.
std::uint64_t process_memory_bytes() { return api::stats::get_process_memory(); }

}  // namespace kavo::server

namespace kavo::server {

asio::awaitable<Result<Discovered>> discover_embedderd(const Config& config) {
  auto source = embedderd_source(config);
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto client = EmbedderdClient::create(source->base_url, config.proxies);
  if (!client) {
    std::string context =
        source->from_environment
            ? fmt::format("Invalid KAVO_EMBEDDERD_URL '{}'", source->configured_url)
            : fmt::format("Failed to build default embedderd client for '{}'", source->configured_url);
    co_return std::unexpected(Error(std::move(client.error())).context(std::move(context)));
  }
  const EmbedderdClient& ready = *client;
  // The probe holds a reference to the client, which lives until this coroutine returns and so
  // outlasts every probe.
  HealthProbe probe = [&ready]() { return ready.health(); };
  auto healthy = co_await await_healthy(probe, *source);
  if (!healthy) co_return std::unexpected(std::move(healthy.error()));
  co_return Discovered{std::move(*client), std::move(source->configured_url)};
}

asio::awaitable<Result<void>> run_server(asio::io_context& workers, const Config& config) {
  KLOG_INFO(kTarget, "KavoEmbedder Server starting...");

  // A missing proc link is not fatal; the server only loses log forwarding and runs standalone.
  ProcClient proc_client = co_await ProcClient::connect(config);
  if (proc_client.is_linked()) {
    KLOG_INFO(kTarget, "Connected to kavo_proc for log forwarding and job tracking");
  } else {
    KLOG_INFO(kTarget, "Kavo Proc not available — running standalone (log forwarding disabled)");
  }

  auto discovered = co_await discover_embedderd(config);
  if (!discovered) {
    co_return std::unexpected(std::move(discovered.error()).context("kavo_embedderd is required but not reachable"));
  }
  KLOG_INFO(kTarget, "Using kavo_embedderd at {} — embed/rerank delegated", discovered->configured_url);

  auto data = data_dir(config);
  if (!data) co_return std::unexpected(std::move(data.error()));
  std::error_code mkdir_error;
  std::filesystem::create_directories(*data, mkdir_error);  // mode 0777 before the umask
  // A directory that already exists is not an error for create_directories; only a real failure,
  // such as a permission denial, stops startup here.
  if (mkdir_error) {
    co_return std::unexpected(
        Error(kbase::os_error_text(mkdir_error.value())).context("Failed to create data directory"));
  }

  KLOG_INFO(kTarget, "Initializing namespace manager...");
  // Loading namespaces opens databases and reads every stored document: blocking work.
  auto open_namespaces = [dir = std::filesystem::path(*data)] { return NamespaceManager::open(dir); };
  // run_blocking moves the load off the calling executor. The lambda owns its copy of the path, so
  // the path stays valid wherever the lambda runs.
  auto namespaces = co_await run_blocking(open_namespaces);
  if (!namespaces)
    co_return std::unexpected(std::move(namespaces.error()).context("Failed to initialize namespace manager"));
  // The totals are summed here only for the start-up log lines and are not kept.
  const std::vector<NamespaceInfo> listed = (*namespaces)->list();
  const std::size_t namespace_count = listed.size();
  std::uint64_t document_count = 0;
  std::uint64_t storage_bytes = 0;
  for (const NamespaceInfo& info : listed) {
    document_count += info.doc_count;
    storage_bytes += info.storage_bytes;
  }
  KLOG_INFO(kTarget, "Loaded {} namespaces with {} total documents", namespace_count, document_count);

  std::string corpus_path = *data + "/corpus.pelm";
  std::string cache_path = *data + "/" + std::string(storage::kEmbeddingCacheFileName);
  // The path is captured by value, since the open runs on the blocking pool.
  auto open_cache = [path = cache_path] { return storage::EmbeddingCache::open(path); };
  auto cache = co_await run_blocking(open_cache);
  if (!cache) co_return std::unexpected(std::move(cache.error()).context("Failed to open embedding cache"));
  KLOG_INFO(kTarget, "Embedding cache at {}", cache_path);

  // The discovered client moves into a shared const pointer inside the state. The state is then
  // shared by the router and by every handler it builds.
  auto state = std::make_shared<AppState>(
      AppState::with_embedderd_client(AppState(1, std::move(*namespaces), std::move(corpus_path), std::move(*cache),
                                               std::move(proc_client), workers.get_executor()),
                                      std::make_shared<const EmbedderdClient>(std::move(discovered->client))));
  auto router = build_routes(state);

  auto dir = socket_dir(config);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  std::filesystem::path path = socket_path(*dir);
  // The summary, including the memory read, is computed only when Info logging is compiled in.
  // Dividing by 1048576 (2^20) gives the mebibytes shown as MB.
  if constexpr (klog::statically_enabled(klog::Level::Info)) {
    double storage_mb = static_cast<double>(storage_bytes) / 1048576.0;
    double memory_mb = static_cast<double>(process_memory_bytes()) / 1048576.0;
    KLOG_INFO(kTarget, "embedderd={} namespaces={} storage={:.2f}MB memory={:.1f}MB socket={}",
              discovered->configured_url, namespace_count, storage_mb, memory_mb, path.native());
  }
  // serve's result becomes this coroutine's result, so run_server returns only when serving ends
  // or fails.
  co_return co_await serve(std::move(router), *dir, path, workers);
}

}  // namespace kavo::server
