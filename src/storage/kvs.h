#pragma once
// KvsStorage: one namespace's key-value store, the database file "kvs.pelm" of its quality
// directory. Two tables, both text key to bytes:
//   "kvs_data" the namespace's key-value pairs (read and written by the kvs.* handlers)
//   "kvs_meta" created empty; nothing reads or writes it
// The store keeps nothing of its contents in memory: every handler call is one transaction
// of its own on database().
//
// Shared by reference count between the namespace's slot (NamespaceState::get_or_init_kvs)
// and the requests using it; the file stays open and locked until the last holder lets go.
// Thread-safety: the database may be used from any thread (one writer at a time).
#include <filesystem>
#include <memory>
#include <string_view>

#include "error.h"
#include "pelm/database.h"

namespace kavo::storage {

inline constexpr std::string_view kKvsFileName = "kvs.pelm";
inline constexpr pelm::TableDefinition<std::string_view, pelm::ByteView> kKvsDataTable("kvs_data");
inline constexpr pelm::TableDefinition<std::string_view, pelm::ByteView> kKvsMetaTable("kvs_meta");

class KvsStorage {
 public:
  // Opens (creating when missing) the file at `path` and both tables.
  // Errors: "Failed to open KVS database at {path:?}" with the engine's open error as cause;
  // the engine's error text when the tables cannot be created.
  static Result<std::shared_ptr<KvsStorage>> open(const std::filesystem::path& path);
  // The same over a database the caller opened (tests).
  static Result<std::shared_ptr<KvsStorage>> over(pelm::Database database, std::filesystem::path path);

  KvsStorage(pelm::Database database, std::filesystem::path path)
      : path_(std::move(path)), database_(std::move(database)) {}
  KvsStorage(const KvsStorage&) = delete;
  KvsStorage& operator=(const KvsStorage&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const pelm::Database& database() const { return database_; }

 private:
  std::filesystem::path path_;
  pelm::Database database_;
};

}  // namespace kavo::storage
