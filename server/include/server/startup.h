#pragma once
// Process start-up: configuration from the environment, discovery of the embedder daemon,
// the data directory, the shared state, the routes and the hand-over to the listener.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "embedderd_client.h"
#include "process_config.h"
#include "server/startup_error.h"

namespace kavo::server {

// The daemon's address as start-up sees it.
struct EmbedderdSource {
  std::string configured_url;  // trimmed KAVO_EMBEDDERD_URL, or the default; shown in messages
  bool from_environment = false;
  std::string base_url;  // configured_url without trailing '/'
};

inline constexpr std::string_view kDefaultEmbedderdUrl = "http://127.0.0.1:8092";

// KAVO_EMBEDDERD_URL (unset or not UTF-8: the default); blank after trimming fails with
// "KAVO_EMBEDDERD_URL is set but empty".
Result<EmbedderdSource> embedderd_source(const Config& config);

// The discovery schedule: probes until one answers 2xx; the deadline is tested only after
// a failed probe, and the back-off doubles from first_backoff up to max_backoff.
struct DiscoverySchedule {
  std::chrono::milliseconds deadline{30'000};
  std::chrono::milliseconds first_backoff{200};
  std::chrono::milliseconds max_backoff{2'000};
};
using HealthProbe = std::function<boost::asio::awaitable<bool>()>;
boost::asio::awaitable<Result<void>> await_healthy(const HealthProbe& probe, const EmbedderdSource& source,
                                                   DiscoverySchedule schedule = {});
// The failure text after the deadline, worded by the URL's source.
std::string discovery_timeout_message(const EmbedderdSource& source);

// The ready daemon client and the URL as configured (for log lines).
struct Discovered {
  EmbedderdClient client;
  std::string configured_url;
};
// Takes the URL, builds the client (with the configured proxies) and probes GET /health on
// the discovery schedule.
boost::asio::awaitable<Result<Discovered>> discover_embedderd(const Config& config);

// EMBEDDER_DATA (unchanged; set but empty is an error), else $HOME/kavo/var/embedder/data,
// else "./data".
Result<std::string> data_dir(const Config& config);

// The process's resident set size in bytes (0 when it cannot be read).
std::uint64_t process_memory_bytes();

// The whole start-up and the serving that follows; success after a signal-driven
// shutdown. Runs on the root context; connections are served on `workers`. Each step
// applies its variables' rules to `config` when it runs, so their errors come in start-up order.
boost::asio::awaitable<Result<void>> run_server(boost::asio::io_context& workers, const Config& config);

}  // namespace kavo::server
