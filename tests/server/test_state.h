#pragma once
// A shared state for tests: a fresh temporary data directory (namespace "default" and the
// embedding cache in it, removed with the state), standalone (no process manager), no
// daemon client unless one is given.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

#include "state.h"
#include "test_files.h"

namespace kavo::testing {

// The data directory of a test state: a fresh directory, removed with everything in it.
using TempDataDir = TempDir;

// A state over `data_dir` (opened as start-up opens it), with the given process-manager link
// and daemon client; throws when the stores cannot be opened.
inline AppState open_state(const std::filesystem::path& data_dir, ProcClient proc_client,
                           boost::asio::any_io_executor executor,
                           std::shared_ptr<const EmbedderdClient> client = nullptr) {
  auto namespaces = NamespaceManager::open(data_dir);
  if (!namespaces) throw std::runtime_error(namespaces.error().describe());
  auto cache = storage::EmbeddingCache::open(data_dir / storage::kEmbeddingCacheFileName);
  if (!cache) throw std::runtime_error(cache.error().describe());
  AppState state(1, std::move(*namespaces), (data_dir / "corpus.pelm").native(), std::move(*cache),
                 std::move(proc_client), std::move(executor));
  if (client) state = AppState::with_embedderd_client(std::move(state), std::move(client));
  return state;
}

// A state in its own temporary data directory, which goes when the last reference does.
inline std::shared_ptr<AppState> make_test_state(ProcClient proc_client, boost::asio::any_io_executor executor,
                                                 std::shared_ptr<const EmbedderdClient> client = nullptr) {
  struct Owner {
    TempDataDir dir;  // declared first: removed after the state has closed its stores
    std::optional<AppState> state;
  };
  auto owner = std::make_shared<Owner>();
  owner->state.emplace(open_state(owner->dir.path(), std::move(proc_client), std::move(executor), std::move(client)));
  return std::shared_ptr<AppState>(owner, &*owner->state);
}

inline std::shared_ptr<AppState> test_state() {
  // Standalone, the operation log starts no forwarding task, so its executor never runs.
  static boost::asio::io_context unused;
  return make_test_state(ProcClient::standalone(), unused.get_executor());
}

}  // namespace kavo::testing
