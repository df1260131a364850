/*
 * Opens a KVS database file and makes sure both of its tables exist before handing it out. open
 * wraps an engine open failure with the quoted path. over, which also accepts a database the
 * caller opened, creates both tables in one committed write transaction. It then registers the I/O
 * failure log and wraps the database and path in a shared KvsStorage.
 */
#include "storage/kvs.h"

#include "kjson/quote.h"
#include "storage/db.h"
#include "storage/io_failure.h"

namespace kavo::storage {

Result<std::shared_ptr<KvsStorage>> KvsStorage::open(const std::filesystem::path& path) {
  auto database = pelm::Database::create(path);
  if (!database) {
    return std::unexpected(
        engine_error(database.error()).context("Failed to open KVS database at " + kjson::debug_quote(path.native())));
  }
  return over(std::move(*database), path);
}

Result<std::shared_ptr<KvsStorage>> KvsStorage::over(pelm::Database database, std::filesystem::path path) {
  {
    auto txn = database.begin_write();
    if (!txn) return std::unexpected(engine_error(txn.error()));
    if (auto t = txn->open_table(kKvsDataTable); !t) return std::unexpected(engine_error(t.error()));
    if (auto t = txn->open_table(kKvsMetaTable); !t) return std::unexpected(engine_error(t.error()));
    if (auto c = txn->commit(); !c) return std::unexpected(engine_error(c.error()));
  }
  watch_for_io_failure(database, path);
  return std::make_shared<KvsStorage>(std::move(database), std::move(path));
}

}  // namespace kavo::storage
