#pragma once
// The process's configuration: every environment variable the server reads, read once at
// process start and passed down to the step that uses it.
//
// Reading never fails. Each value keeps its raw state (unset, not UTF-8, empty, set) and
// its rule lives with the step that applies it, so an error is still reported by that
// step and in start-up order: a bad KAVO_EMBEDDERD_URL fails discovery, a missing HOME
// fails only where a default needs it.
#include "http_proxy.h"
#include "kbase/env.h"

namespace kavo {

struct Config {
  kbase::EnvValue home;            // HOME: the defaults of the paths below, and the log directory
  kbase::EnvValue socket_dir;      // KAVO_SOCKET_DIR
  kbase::EnvValue embedderd_url;   // KAVO_EMBEDDERD_URL
  kbase::EnvValue data_dir;        // EMBEDDER_DATA
  kbase::EnvValue proc_socket;     // KAVO_PROC_SOCKET
  kbase::EnvValue worker_threads;  // KAVO_WORKER_THREADS
  kbase::EnvValue log_filter;      // SPDLOG_LEVEL
  kbase::EnvValue no_color;        // NO_COLOR
  // The allocator's own settings, which the memory release leaves alone when set.
  kbase::EnvValue glibc_tunables;         // GLIBC_TUNABLES
  kbase::EnvValue malloc_mmap_threshold;  // MALLOC_MMAP_THRESHOLD_
  kbase::EnvValue malloc_trim_threshold;  // MALLOC_TRIM_THRESHOLD_
  // http_proxy, https_proxy, all_proxy, no_proxy: the lower-case form when set and not
  // empty, else the upper-case one.
  http::ProxySettings proxies;

  static Config from_environment();
};

}  // namespace kavo
