// health and stats: the server's state for monitors, and the process's resident memory.
// Both only read and write no operation-log entry; stats fails only on malformed params.
#include "api/stats.h"

#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <kbase/utf8.h>
#include <kbase/white_space.h>

#include "api/handlers.h"
#include "api/params.h"
#include "config.h"
#include "namespace.h"
#include "runtime.h"
#include "state.h"
#include "storage/db.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kavo::api::stats {
namespace {

// The n-th (from 0) field of valid UTF-8 text split at White_Space characters, if the
// text has that many.
std::optional<std::string_view> field(std::string_view text, std::size_t n) {
  constexpr std::size_t kOutside = std::string_view::npos;
  std::size_t index = 0;
  std::size_t start = kOutside;  // of the field being read
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto c = kbase::utf8::next(text, pos);
    const bool blank = c && kbase::is_white_space(*c);
    if (!blank && start == kOutside) start = at;
    if (blank && start != kOutside) {
      if (index == n) return text.substr(start, at - start);
      ++index;
      start = kOutside;
    }
  }
  if (start != kOutside && index == n) return text.substr(start);
  return std::nullopt;
}

// An optional '+' then one or more decimal digits, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

std::uint64_t resident_bytes_from_statm(std::string_view statm, std::uint64_t page_size) {
  if (!kbase::utf8::is_valid(statm)) return 0;
  const auto resident = field(statm, 1);
  if (!resident) return 0;
  const auto pages = parse_decimal(*resident);
  std::uint64_t bytes = 0;
  if (!pages || __builtin_mul_overflow(*pages, page_size, &bytes)) return 0;
  return bytes;
}

std::uint64_t get_process_memory() {
  std::ifstream file("/proc/self/statm", std::ios::binary);
  if (!file) return 0;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return 0;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return 0;
  return resident_bytes_from_statm(text, static_cast<std::uint64_t>(page_size));
}

}  // namespace kavo::api::stats

namespace kavo::api {
namespace {

using nlohmann::json;

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// What the named namespace contributes to the report; all zero for an unknown name.
struct NamespaceFigures {
  bool exists = false;
  std::uint8_t quality = 0;
  std::uint64_t in_memory = 0;
  std::uint64_t in_storage = 0;
  std::uint64_t db_bytes = 0;
};

// Everything the stats report shows, read in one go on the blocking pool (file sizes, a
// read transaction, /proc, and the corpus slot, which an import holds for its whole insert).
struct Gathered {
  std::string models_loaded;
  NamespaceFigures figures;
  std::uint64_t rss_bytes = 0;
  std::uint64_t corpus_count = 0;
  std::uint64_t corpus_db_bytes = 0;
  std::vector<NamespaceInfo> namespaces;
};

NamespaceFigures namespace_figures(const NamespaceManager& namespaces, const std::string& name) {
  NamespaceFigures figures;
  const auto config = namespaces.get_config(name);
  if (!config) return figures;
  figures.exists = true;
  figures.quality = config->quality;
  // A namespace deleted since get_config leaves its counts at 0.
  (void)namespaces.with_namespace(name, [&](const NamespaceState& ns) {
    figures.in_memory = ns.doc_count();
    if (const storage::Storage* store = ns.storage()) {
      figures.db_bytes = store->size_bytes();
      figures.in_storage = store->stored_doc_count().value_or(0);
    }
  });
  return figures;
}

// File sizes, a read transaction and /proc: blocking work.
Gathered gather(const AppState& state, const std::string& name) {
  Gathered out;
  out.models_loaded = state.info().models_loaded;
  out.figures = namespace_figures(*state.namespaces(), name);
  out.rss_bytes = stats::get_process_memory();
  const CorpusFigures corpus = state.corpus_figures();  // waits while an import holds the slot
  out.corpus_count = corpus.count;
  out.corpus_db_bytes = corpus.db_bytes;
  out.namespaces = state.namespaces()->list();
  return out;
}

json bytes_and_mb(std::string_view prefix, std::uint64_t bytes) {
  json out(json::value_t::object);
  out[std::string(prefix) + "_bytes"] = bytes;
  out[std::string(prefix) + "_mb"] = megabytes(bytes);
  return out;
}

json report(const std::string& name, Gathered gathered) {
  const NamespaceFigures& f = gathered.figures;
  // An unknown name reads as dimension 0 at two bytes per value.
  const std::uint64_t embed_dim = f.exists ? quality_level(f.quality).dimension : 0;
  const std::uint64_t bytes_per_value = f.exists ? quality_level(f.quality).bytes_per_value : 2;
  const std::uint64_t vectors_bytes = f.in_memory * embed_dim * bytes_per_value;
  const std::uint64_t id_bytes = f.in_memory * 20;
  const std::uint64_t total_bytes = vectors_bytes + id_bytes;

  json config(json::value_t::object);
  config["bytes_per_value"] = bytes_per_value;
  config["embed_dim"] = embed_dim;
  config["model_count"] = 0;
  config["models_loaded"] = std::move(gathered.models_loaded);
  config["namespace_quality"] = f.quality;

  json corpus = bytes_and_mb("db", gathered.corpus_db_bytes);
  corpus["count"] = gathered.corpus_count;

  json documents(json::value_t::object);
  documents["in_memory"] = f.in_memory;
  documents["in_storage"] = f.in_storage;

  json memory(json::value_t::object);
  memory["id_bytes"] = id_bytes;
  memory["total_bytes"] = total_bytes;
  memory["total_mb"] = megabytes(total_bytes);
  memory["vectors_bytes"] = vectors_bytes;
  memory["vectors_mb"] = megabytes(vectors_bytes);

  json list(json::value_t::array);
  for (auto& item : gathered.namespaces) {
    json entry(json::value_t::object);
    entry["doc_count"] = item.doc_count;
    entry["name"] = std::move(item.name);
    entry["storage_mb"] = megabytes(item.storage_bytes);
    list.push_back(std::move(entry));
  }
  json namespaces(json::value_t::object);
  namespaces["count"] = list.size();
  namespaces["list"] = std::move(list);

  json out(json::value_t::object);
  out["config"] = std::move(config);
  out["corpus"] = std::move(corpus);
  out["documents"] = std::move(documents);
  out["memory"] = std::move(memory);
  out["namespace"] = name;
  out["namespace_exists"] = f.exists;
  out["namespaces"] = std::move(namespaces);
  out["process"] = bytes_and_mb("rss", gathered.rss_bytes);
  out["storage"] = bytes_and_mb("db", f.db_bytes);
  return out;
}

}  // namespace

boost::asio::awaitable<Result> handle_health(const StateHandle& state, nlohmann::json) {
  // Short read locks only, and nothing of the corpus store: health answers at once while
  // an import or a stalled daemon keeps other methods busy.
  const bool attached = state->embedderd_client() != nullptr;
  const NamespaceManager& namespaces = *state->namespaces();
  json out(json::value_t::object);
  out["doc_count"] = namespaces.total_doc_count();
  out["model_count"] = 0;
  out["models"] = state->models_loaded();
  out["models_loaded"] = attached;
  out["namespace_count"] = namespaces.namespace_count();
  out["remote_embedderd"] = attached;
  out["reranker_available"] = attached;
  out["status"] = attached ? "ok" : "degraded";
  co_return out;
}

boost::asio::awaitable<Result> handle_stats(const StateHandle& state, std::vector<nlohmann::json> params) {
  std::string name = params::read_namespace(params::param_at(params, 0));
  // Named, not written inside the co_await: g++ 12 destroys a closure temporary of a
  // co_await expression twice.
  auto work = [state, name] { return gather(*state, name); };
  Gathered gathered = co_await run_blocking(work);
  co_return report(name, std::move(gathered));
}

}  // namespace kavo::api
