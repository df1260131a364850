/*
 * Builds the process Config by reading each environment variable once with EnvValue::read and
 * keeping its raw state for the step that later applies it. The one rule applied here is proxy
 * precedence: for each proxy setting, a set and non-empty lower-case variable wins, and otherwise
 * the upper-case variable's raw text is taken as it is.
 */
#include "process_config.h"

namespace kavo {
namespace {

using kbase::EnvValue;

// A proxy variable counts when it is set and not empty, whatever its bytes.
std::string proxy_value(const EnvValue& lower, const EnvValue& upper) {
  // An empty lower-case value falls through: http_proxy set to "" with HTTP_PROXY set gives the
  // upper-case value.
  if (!lower.raw().empty()) return lower.raw();
  return upper.raw();
}

}  // namespace

Config Config::from_environment() {
  return Config{
      .home = EnvValue::read("HOME"),
      .socket_dir = EnvValue::read("KAVO_SOCKET_DIR"),
      .embedderd_url = EnvValue::read("KAVO_EMBEDDERD_URL"),
      .data_dir = EnvValue::read("EMBEDDER_DATA"),
      .proc_socket = EnvValue::read("KAVO_PROC_SOCKET"),
      .worker_threads = EnvValue::read("KAVO_WORKER_THREADS"),
      .log_filter = EnvValue::read("SPDLOG_LEVEL"),
      .no_color = EnvValue::read("NO_COLOR"),
      .glibc_tunables = EnvValue::read("GLIBC_TUNABLES"),
      .malloc_mmap_threshold = EnvValue::read("MALLOC_MMAP_THRESHOLD_"),
      .malloc_trim_threshold = EnvValue::read("MALLOC_TRIM_THRESHOLD_"),
      .proxies =
          http::ProxySettings{
              .http = proxy_value(EnvValue::read("http_proxy"), EnvValue::read("HTTP_PROXY")),
              .https = proxy_value(EnvValue::read("https_proxy"), EnvValue::read("HTTPS_PROXY")),
              .all = proxy_value(EnvValue::read("all_proxy"), EnvValue::read("ALL_PROXY")),
              .no_proxy = proxy_value(EnvValue::read("no_proxy"), EnvValue::read("NO_PROXY")),
          },
  };
}

}  // namespace kavo
