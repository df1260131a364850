// kavo_embedder: the process entry. Configuration comes from the environment only.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "error.h"
#include "logging/tracing.h"
#include "process_config.h"
#include "runtime.h"
#include "server/listener.h"
#include "server/startup.h"

int main() {
  // A write to a connection whose peer has gone must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Every client connection takes a descriptor: allow as many as the hard limit does.
  kavo::server::raise_open_file_limit();
  // The environment is read once, here; each start-up step applies its own variables' rules.
  const kavo::Config config = kavo::Config::from_environment();
  // Before any thread starts, so that every thread's heap follows it.
  kavo::prepare_memory_release(config);
  // Logging comes first, before anything can emit an event. The guard lives for the whole
  // body, so every return, a failed start's as well as a clean stop's, first writes out what
  // the file log still holds (waiting a bounded time).
  const kavo::logging::TracingGuard tracing = kavo::logging::init_tracing(config);

  kavo::Result<void> outcome;
  {
    std::optional<kavo::Runtime> built;
    try {
      built.emplace(kavo::worker_thread_count(config));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
      std::abort();
    }
    kavo::Runtime& runtime = *built;
    outcome = runtime.block_on(kavo::server::run_server(runtime.workers(), config));
    // Connection tasks still alive are dropped. Blocking work already queued still runs (a
    // commit is never cut off half-way) and its completion lands on the stopped workers, so
    // when the runtime goes every task frame, and with it every store, is released before
    // main returns: each database closes cleanly.
    runtime.shutdown();
    kavo::blocking_pool().join();
  }
  if (!outcome) {
    std::string text = kavo::main_error_output(outcome.error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return 0;
}
