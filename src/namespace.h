#pragma once
// Namespaces: named sets of documents, each with one quality level, a document store on disk
// and an in-memory quantized index.
//
// Layout under the data directory (a security boundary: a name becomes a path component only
// after validate_namespace_name, and nothing below the data directory is reached through a
// symbolic link):
//   {data}/{name}/q{quality}/rag.pelm   the document store (storage/db.h)
//   {data}/{name}/q{quality}/kvs.pelm   the key-value store, created on first use
// A quality directory counts as a stored namespace only when it holds "rag.pelm".
//
// Locks, always taken in this order, none held across a co_await:
//   1. the manager's map lock (std::shared_mutex): read for lookups and all work on a
//      namespace, write only to insert or remove an entry;
//   2. a namespace's writer lock (NamespaceState::writer): held by a request that must apply
//      one change to the index and the store together (index update + store transaction);
//   3. the index's own locks (retrieval/quantized.h) or the key-value slot lock.
// The manager's create/delete mutex is taken before the map lock and serialises create and
// delete for their whole run; the map lock is never held while files are opened, documents
// loaded or directories removed.
//
// Everything here blocks on file I/O: callers on an I/O worker go through run_blocking.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "retrieval/quantized.h"
#include "storage/db.h"
#include "storage/kvs.h"

namespace kavo {

struct NamespaceConfig {
  std::string name;
  std::uint8_t quality = 1;  // 1..4
};

// One item of NamespaceManager::list.
struct NamespaceInfo {
  std::string name;
  std::uint64_t doc_count = 0;      // ids in the in-memory index
  std::uint64_t storage_bytes = 0;  // length of "rag.pelm"; 0 without a store or when unreadable
  std::uint8_t quality = 1;
};

struct DeleteResult {
  std::string name;
  bool deleted = false;
  std::uint64_t docs_removed = 0;
};

// Nothing, or the rejection text, tested in this order: "Namespace name cannot be empty";
// "Namespace name cannot exceed 64 characters" (characters, not bytes); "Namespace name must be
// alphanumeric (with _ or -)" for anything but A-Z, a-z, 0-9, '_' and '-'.
std::expected<void, std::string> validate_namespace_name(std::string_view name);

// What building a namespace does when its store cannot be opened or created.
enum class StoreFailure {
  // The WARN "Failed to open storage for namespace '{name}': {msg} (documents won't be
  // stored)" and a namespace that keeps its documents in memory only: start-up, for a store
  // found damaged or unreadable, and for "default".
  memory_only,
  // The store's error, and what this call made on disk is removed again (the directories its
  // own mkdir created, a "rag.pelm" its own exclusive create made, unless another open holds
  // that file by then): namespace.create, which promises a stored namespace. A store entry
  // that cannot be examined (lstat failing with anything but ENOENT) fails the call and
  // nothing that may have been there is touched.
  fail,
};

// One loaded namespace. Its members synchronise themselves; the manager hands it out only
// under the map lock.
class NamespaceState {
 public:
  // Builds the state: creates the quality directory (no link followed), opens the store
  // (a failure is handled as `on_store_failure` says), and loads the stored documents into
  // the index. Errors: "Failed to create namespace directory: {dir:?}" (I/O error beneath);
  // under StoreFailure::fail the store's error; a failed document load, with the store's
  // error (the files are left as they are).
  static Result<std::unique_ptr<NamespaceState>> open(NamespaceConfig config, const std::filesystem::path& data_dir,
                                                      StoreFailure on_store_failure = StoreFailure::memory_only);

  NamespaceState(const NamespaceState&) = delete;
  NamespaceState& operator=(const NamespaceState&) = delete;
  ~NamespaceState();

  const NamespaceConfig& config() const { return config_; }
  const std::string& name() const { return config_.name; }
  std::uint8_t quality() const { return config_.quality; }
  const std::filesystem::path& quality_dir() const { return quality_dir_; }
  const std::filesystem::path& kvs_path() const { return kvs_path_; }

  // The document store, or null for a memory-only namespace.
  storage::Storage* storage() const { return storage_.get(); }
  retrieval::QuantizedIndex& index() const { return *index_; }

  // The number of ids in the index.
  std::size_t doc_count() const { return index_->count(); }

  // Held across an index update and its store transaction (see the lock order above).
  std::mutex& writer() const { return writer_; }

  // The key-value store, opened on first use under the slot's lock ("Initialized KVS for
  // namespace '{name}'"). A failure leaves the slot empty, so the next call tries again.
  Result<std::shared_ptr<storage::KvsStorage>> get_or_init_kvs() const;

  // Tests: puts the namespace on stores the caller opened (a simulated disk) in place of its
  // own, and empties its index. No request may use the namespace meanwhile.
  void replace_stores_for_testing(std::unique_ptr<storage::Storage> store, std::shared_ptr<storage::KvsStorage> kvs);

 private:
  NamespaceState(NamespaceConfig config, std::filesystem::path quality_dir);

  NamespaceConfig config_;
  std::filesystem::path quality_dir_;
  std::filesystem::path kvs_path_;
  std::unique_ptr<storage::Storage> storage_;
  std::unique_ptr<retrieval::QuantizedIndex> index_;
  mutable std::mutex writer_;
  mutable std::shared_mutex kvs_lock_;
  mutable std::shared_ptr<storage::KvsStorage> kvs_;
};

class NamespaceManager {
 public:
  // Creates the data directory ("Failed to create data directory: {dir:?}"), loads every
  // namespace found there (one that fails is a WARN "Failed to load namespace {name}:
  // {msg}" and stays out of the map, its files untouched) and creates "default" at quality 1
  // when missing. A store that cannot be examined is loaded like one that exists, so its
  // failure is logged. Listing failures end the start-up with the I/O error.
  static Result<std::shared_ptr<NamespaceManager>> open(std::filesystem::path data_dir);

  NamespaceManager(const NamespaceManager&) = delete;
  NamespaceManager& operator=(const NamespaceManager&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // True when created, false when the name is already loaded (nothing touched then). The
  // quality is clamped: 0 gives 1, above 4 gives 4. Errors: the name's rejection text; those
  // of NamespaceState::open, which is given `on_store_failure`.
  Result<bool> create(std::string_view name, std::uint8_t quality,
                      StoreFailure on_store_failure = StoreFailure::memory_only);

  // Removes the name from the map, closes its stores and removes its directory (links in it
  // are removed, never followed). "default" is refused with "Cannot delete default
  // namespace"; an unknown name gives {deleted false}. A failed removal: "Failed to delete
  // namespace directory: {dir:?}" (the namespace stays out of the map).
  Result<DeleteResult> remove(std::string_view name);

  // One item per namespace, in the map's (unspecified) order.
  std::vector<NamespaceInfo> list() const;
  std::optional<NamespaceConfig> get_config(std::string_view name) const;
  std::uint64_t total_doc_count() const;
  std::size_t namespace_count() const;

  // "Namespace not found: '{name}'. Create it first with namespace.create"
  static std::string not_found_message(std::string_view name);

  // Runs fn(NamespaceState&) under the map's read lock and returns its result, or the
  // not-found text. fn must not suspend, and must not call create or remove.
  template <class F>
  auto with_namespace(std::string_view name, F&& fn) const
      -> std::expected<std::invoke_result_t<F, NamespaceState&>, std::string> {
    std::shared_lock lock(map_lock_);
    auto it = namespaces_.find(name);
    if (it == namespaces_.end()) return std::unexpected(not_found_message(name));
    if constexpr (std::is_void_v<std::invoke_result_t<F, NamespaceState&>>) {
      fn(*it->second);
      return {};
    } else {
      return fn(*it->second);
    }
  }

 private:
  explicit NamespaceManager(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  Result<void> load_existing();
  // Builds and inserts; the caller holds create_delete_mutex_.
  Result<bool> create_locked(std::string_view name, std::uint8_t quality, StoreFailure on_store_failure);

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::unique_ptr<NamespaceState>, NameHash, std::equal_to<>>;

  const std::filesystem::path data_dir_;
  std::mutex create_delete_mutex_;  // before map_lock_
  mutable std::shared_mutex map_lock_;
  Map namespaces_;
};

}  // namespace kavo
