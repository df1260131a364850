#include "storage/io_failure.h"

#include <string>
#include <string_view>

#include "kjson/quote.h"
#include "logger/event.h"

namespace kavo::storage {

namespace {

constexpr std::string_view kTarget = "kavo_embedder_lib::storage";

}  // namespace

void watch_for_io_failure(const pelm::Database& database, const std::filesystem::path& path) {
  // The engine calls this with its own locks held: it formats one line and touches no database.
  database.on_io_failure([quoted = kjson::debug_quote(path.native())](const pelm::IoError& error) {
    KLOG_ERROR(kTarget,
               "Database {} stopped after an I/O error: {}; it refuses further work until the server is restarted "
               "after the cause is fixed",
               quoted, error.to_string());
  });
}

}  // namespace kavo::storage
