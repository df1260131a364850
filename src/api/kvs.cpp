/*
 * Implements kvs.get, kvs.set, kvs.list, kvs.clear and kvs.delete on each namespace's KvsStorage,
 * which is opened on first use by get_or_init_kvs. Every handler first validates its params object
 * with read_request. Readers then get the store from open_store and read in a read transaction
 * without leaving the coroutine. Writers run write_store on the blocking pool, making one write
 * transaction per call inside with_namespace. Engine errors arrive as text and are wrapped as
 * unavailable errors with a per-method prefix. Writers write operation-log entries only after a
 * successful commit, and readers write none.
 */
#include "api/kvs.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/handlers.h"
#include "logging/operation_log.h"
#include "pelm/types.h"
#include "runtime.h"
#include "state.h"
#include "storage/db.h"
#include "storage/kvs.h"

namespace kavo::api {

namespace {

using nlohmann::json;
using storage::KvsStorage;

// Returned by kvs.get in place of a value whose bytes are not valid UTF-8.
constexpr std::string_view kBinaryData = "(binary data)";

// Reinterprets the string's bytes without copying, so the view is valid only while `text` is.
pelm::ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The members every method reads, checked in the order namespace, key, value.
struct KvsRequest {
  // An explicit empty namespace string is replaced by "default". A missing namespace is an error.
  std::string ns;
  std::string key;
  std::string value;
  // Set only for kvs.list, and only when the params carry a string prefix.
  std::optional<std::string> prefix;
};

// Bit flags, so several members can be requested at once. For example, Key | Value gives 3, which
// enables both the key check and the value check.
enum class Member : std::uint8_t { Key = 1, Value = 2, Prefix = 4 };
// Returns unsigned rather than Member, so combined flags fit read_request's `members` parameter.
constexpr unsigned operator|(Member a, Member b) { return unsigned(a) | unsigned(b); }

// Returns the first failure in the order object, namespace, key, value. The namespace is required
// even when `members` is 0, as for kvs.clear.
std::expected<KvsRequest, rpc::RpcError> read_request(const json& params, unsigned members) {
  if (!params.is_object()) return std::unexpected(rpc::RpcError::invalid_params("Invalid parameters: expected object"));
  KvsRequest request;
  auto ns = params.find("namespace");
  if (ns == params.end() || !ns->is_string()) {
    return std::unexpected(rpc::RpcError::invalid_params("Missing or invalid namespace parameter"));
  }
  request.ns = ns->get_ref<const std::string&>();
  if (request.ns.empty()) request.ns = "default";
  if (members & unsigned(Member::Key)) {
    auto key = params.find("key");
    if (key == params.end() || !key->is_string()) {
      return std::unexpected(rpc::RpcError::invalid_params("Missing or invalid key parameter"));
    }
    request.key = key->get_ref<const std::string&>();
  }
  if (members & unsigned(Member::Value)) {
    auto value = params.find("value");
    if (value == params.end() || !value->is_string()) {
      return std::unexpected(rpc::RpcError::invalid_params("Missing or invalid value parameter"));
    }
    request.value = value->get_ref<const std::string&>();
  }
  // The prefix is optional: if it is absent or not a string, the listing is unfiltered rather than
  // rejected.
  if (members & unsigned(Member::Prefix)) {
    auto prefix = params.find("prefix");
    if (prefix != params.end() && prefix->is_string()) request.prefix = prefix->get_ref<const std::string&>();
  }
  return request;
}

rpc::RpcError access_failed(std::string_view message) {
  return rpc::RpcError::unavailable(fmt::format("Failed to access KVS: {}", message));
}

// Readers: the map read lock only for the lookup and the open; the read runs on the handle.
std::expected<std::shared_ptr<KvsStorage>, rpc::RpcError> open_store(const NamespaceManager& namespaces,
                                                                     std::string_view ns) {
  // The outer layer fails when the namespace is missing. The inner layer fails when the store
  // cannot be opened.
  auto opened = namespaces.with_namespace(ns, [](NamespaceState& s) { return s.get_or_init_kvs(); });
  if (!opened) return std::unexpected(access_failed(opened.error()));
  // Both failures become unavailable errors with the text "Failed to access KVS: …".
  if (!*opened) return std::unexpected(access_failed(opened->error().message()));
  // The shared_ptr keeps the store alive after the map lock is released, while the read runs.
  return std::move(**opened);
}

// Writers keep the map read lock until their commit, so a namespace.delete waits for them
// and no write lands in the file of a namespace that is gone. Runs on the blocking pool.
// `write` returns the engine's error text on failure.
template <class T, class F>
std::expected<T, rpc::RpcError> write_store(const NamespaceManager& namespaces, std::string_view ns,
                                            std::string_view failure, F&& write) {
  // Failing to open the store gives the access error. A failing write gives the method's prefix
  // followed by the engine's text, e.g. "Failed to set KVS value: " plus the error.
  auto outcome = namespaces.with_namespace(ns, [&](NamespaceState& s) -> std::expected<T, rpc::RpcError> {
    auto store = s.get_or_init_kvs();
    if (!store) return std::unexpected(access_failed(store.error().message()));
    auto written = write(**store);
    if (!written) return std::unexpected(rpc::RpcError::unavailable(fmt::format("{}{}", failure, written.error())));
    return std::move(*written);
  });
  // Reached only when the namespace itself is missing.
  if (!outcome) return std::unexpected(access_failed(outcome.error()));
  return std::move(*outcome);
}

KvsResponse reply(bool success, std::string message) {
  KvsResponse response;
  response.success = success;
  response.message = std::move(message);
  return response;
}

// Turns any engine error into unexpected<string> via to_string. That converts into whichever
// expected<T, std::string> the lambda returns.
template <class E>
std::unexpected<std::string> engine_failure(const E& error) {
  return std::unexpected(error.to_string());
}

}  // namespace

// count, keys and value are written only when set, so a count of 0 still appears.
json to_json(const KvsResponse& response) {
  json out = json::object();
  if (response.count) out["count"] = *response.count;
  if (response.keys) out["keys"] = *response.keys;
  out["message"] = response.message;
  out["success"] = response.success;
  if (response.value) out["value"] = *response.value;
  return out;
}

boost::asio::awaitable<Result> handle_kvs_get(const StateHandle& state, json params) {
  auto request = read_request(params, unsigned(Member::Key));
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto store = open_store(*state->namespaces(), request->ns);
  if (!store) co_return std::unexpected(std::move(store.error()));
  // An immediately invoked lambda that runs in the coroutine itself, not through run_blocking.
  auto read = [&]() -> std::expected<std::optional<std::vector<std::uint8_t>>, std::string> {
    auto txn = (*store)->database().begin_read();
    if (!txn) return engine_failure(txn.error());
    auto table = txn->open_table(storage::kKvsDataTable);
    if (!table) return engine_failure(table.error());
    // The value is absent (nullopt) when the key is missing, and an error only when the engine
    // fails.
    auto value = table->get(request->key);
    if (!value) return engine_failure(value.error());
    return std::move(*value);
  }();
  if (!read) co_return std::unexpected(rpc::RpcError::unavailable("Failed to get KVS value: " + read.error()));
  // A missing key is a normal reply with success false, not an RPC error.
  if (!*read) co_return to_json(reply(false, "Key not found"));
  const auto& bytes = **read;
  std::string value = pelm::is_utf8(bytes) ? std::string(bytes.begin(), bytes.end()) : std::string(kBinaryData);
  KvsResponse found = reply(true, "Value retrieved");
  found.value = std::move(value);
  co_return to_json(found);
}

boost::asio::awaitable<Result> handle_kvs_set(const StateHandle& state, json params) {
  // Both key and value must be strings. The value is stored as its raw bytes.
  auto request = read_request(params, Member::Key | Member::Value);
  if (!request) co_return std::unexpected(std::move(request.error()));
  const NamespaceManager& namespaces = *state->namespaces();
  auto job = [&] {
    return write_store<bool>(namespaces, request->ns, "Failed to set KVS value: ",
                             [&](const KvsStorage& kvs) -> std::expected<bool, std::string> {
                               auto txn = kvs.database().begin_write();
                               if (!txn) return engine_failure(txn.error());
                               {
                                 auto table = txn->open_table(storage::kKvsDataTable);
                                 if (!table) return engine_failure(table.error());
                                 auto r = table->insert(request->key, as_bytes(request->value));
                                 if (!r) return engine_failure(r.error());
                               }
                               if (auto c = txn->commit(); !c) return engine_failure(c.error());
                               return true;
                             });
  };
  // The captures are references into the coroutine frame, which stays alive across the await.
  auto written = co_await run_blocking(job);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Both log entries are written only after a successful commit. They carry the key but never the
  // value.
  logging::OperationLogger& log = *state->logger();
  const auto entry = log.log_operation_start(logging::OperationType::KvsSet, request->ns,
                                             fmt::format("Set KVS key '{}'", request->key));
  log.log_operation_complete(entry, request->ns, fmt::format("KVS key '{}' set successfully", request->key), 0,
                             json{{"key", request->key}});
  co_return to_json(reply(true, "Value set"));
}

boost::asio::awaitable<Result> handle_kvs_list(const StateHandle& state, json params) {
  auto request = read_request(params, unsigned(Member::Prefix));
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto store = open_store(*state->namespaces(), request->ns);
  if (!store) co_return std::unexpected(std::move(store.error()));
  // Runs without run_blocking, like kvs.get, and reads the whole table inside one read
  // transaction.
  auto listed = [&]() -> std::expected<std::vector<std::string>, std::string> {
    auto txn = (*store)->database().begin_read();
    if (!txn) return engine_failure(txn.error());
    auto table = txn->open_table(storage::kKvsDataTable);
    if (!table) return engine_failure(table.error());
    auto range = table->iter();
    if (!range) return engine_failure(range.error());
    // The whole table, in key order; the prefix is a bytewise test on each key.
    std::vector<std::string> keys;
    // The loop ends when next() returns empty. A single failed item aborts the listing with that
    // item's error.
    while (auto item = range->next()) {
      if (!*item) return engine_failure(item->error());
      std::string& key = (*item)->first;
      // The key is moved out of the item, since the item is not used again.
      if (!request->prefix || key.starts_with(*request->prefix)) keys.push_back(std::move(key));
    }
    return keys;
  }();
  if (!listed) co_return std::unexpected(rpc::RpcError::unavailable("Failed to list KVS keys: " + listed.error()));
  // The count is the number of keys after prefix filtering, not the table's size.
  const std::uint64_t n = listed->size();
  KvsResponse found = reply(true, fmt::format("Found {} keys", n));
  found.count = n;
  found.keys = std::move(*listed);
  co_return to_json(found);
}

boost::asio::awaitable<Result> handle_kvs_clear(const StateHandle& state, json params) {
  // No member is required beyond the namespace.
  auto request = read_request(params, 0);
  if (!request) co_return std::unexpected(std::move(request.error()));
  const NamespaceManager& namespaces = *state->namespaces();
  auto job = [&] {
    return write_store<std::uint64_t>(namespaces, request->ns, "Failed to clear KVS: ",
                                      [](const KvsStorage& kvs) -> std::expected<std::uint64_t, std::string> {
                                        auto txn = kvs.database().begin_write();
                                        if (!txn) return engine_failure(txn.error());
                                        std::uint64_t removed = 0;
                                        {
                                          auto table = txn->open_table(storage::kKvsDataTable);
                                          if (!table) return engine_failure(table.error());
                                          // Keys are collected in full inside their own block, so
                                          // the range ends before any key is removed.
                                          std::vector<std::string> keys;
                                          {
                                            auto range = table->iter();
                                            if (!range) return engine_failure(range.error());
                                            auto collected = storage::collect_keys(*range);
                                            if (!collected) return std::unexpected(collected.error().message());
                                            keys = std::move(*collected);
                                          }
                                          for (const auto& key : keys) {
                                            auto r = table->remove(key);
                                            if (!r) return engine_failure(r.error());
                                            // Only removals that report the key as present are
                                            // counted, so removed is the number of entries
                                            // actually deleted.
                                            if (*r) ++removed;
                                          }
                                        }
                                        if (auto c = txn->commit(); !c) return engine_failure(c.error());
                                        return removed;
                                      });
  };
  auto cleared = co_await run_blocking(job);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  const std::uint64_t n = *cleared;
  logging::OperationLogger& log = *state->logger();
  // Logged under the ClearNamespace operation type, since there is no separate KVS-clear type.
  const auto entry = log.log_operation_start(logging::OperationType::ClearNamespace, request->ns, "Clear all KVS data");
  log.log_operation_complete(entry, request->ns, fmt::format("Cleared {} KVS entries", n), 0,
                             json{{"deleted_count", n}});
  KvsResponse done = reply(true, fmt::format("Cleared {} entries", n));
  done.count = n;
  co_return to_json(done);
}

boost::asio::awaitable<Result> handle_kvs_delete(const StateHandle& state, json params) {
  // Deleting a missing key still commits and writes log entries, with deleted false.
  auto request = read_request(params, unsigned(Member::Key));
  if (!request) co_return std::unexpected(std::move(request.error()));
  const NamespaceManager& namespaces = *state->namespaces();
  auto job = [&] {
    return write_store<bool>(namespaces, request->ns, "Failed to delete KVS key: ",
                             [&](const KvsStorage& kvs) -> std::expected<bool, std::string> {
                               auto txn = kvs.database().begin_write();
                               if (!txn) return engine_failure(txn.error());
                               bool present = false;
                               {
                                 auto table = txn->open_table(storage::kKvsDataTable);
                                 if (!table) return engine_failure(table.error());
                                 auto r = table->remove(request->key);
                                 if (!r) return engine_failure(r.error());
                                 present = *r;
                               }
                               if (auto c = txn->commit(); !c) return engine_failure(c.error());
                               return present;
                             });
  };
  auto deleted = co_await run_blocking(job);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  const bool present = *deleted;
  logging::OperationLogger& log = *state->logger();
  const auto entry = log.log_operation_start(logging::OperationType::KvsDelete, request->ns,
                                             fmt::format("Delete KVS key '{}'", request->key));
  log.log_operation_complete(entry, request->ns, fmt::format("KVS key '{}' deleted", request->key), 0,
                             json{{"deleted", present}, {"key", request->key}});
  // success mirrors whether the key was present, so deleting an absent key replies success false
  // with "Key not found".
  co_return to_json(reply(present, present ? "Key deleted" : "Key not found"));
}

}  // namespace kavo::api
