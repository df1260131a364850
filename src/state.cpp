#include "state.h"

namespace kavo {

AppState::AppState(std::uint8_t quality, std::string corpus_path, ProcClient proc_client,
                   boost::asio::any_io_executor executor)
    : corpus_path_(std::move(corpus_path)),
      proc_client_(std::make_shared<const ProcClient>(std::move(proc_client))),
      jobs_(std::make_shared<JobTable>()),
      quality_(quality) {
  // The operation log shares the one process-manager client object.
  logger_ = std::make_shared<logging::OperationLogger>(proc_client_, std::move(executor));
}

AppState AppState::with_embedderd_client(AppState state, std::shared_ptr<const EmbedderdClient> client) {
  state.embedderd_client_ = std::move(client);
  return state;
}

StateInfo AppState::info() const {
  StateInfo info;
  if (embedderd_client_) {
    info.models_loaded = "remote(embedderd)";
    info.reranker_available = true;
  }
  // The namespace manager and the corpus store are not part of the state yet: no
  // namespaces, no documents, no corpus records.
  return info;
}

}  // namespace kavo
