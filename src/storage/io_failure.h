#pragma once
// The stop of a database, told once. After a file operation fails (a full disk, a failing
// device) the engine refuses every later call that needs the file with "Previous I/O error
// occurred. Please close and re-open the database." until the server opens it again; its
// clients see only their own calls fail, so whoever runs the server hears of it here.
#include <filesystem>

#include "pelm/database.h"

namespace kavo::storage {

// Makes the first failed file operation of `database` one ERROR line, target
// "kavo_embedder_lib::storage":
//   Database {path:?} stopped after an I/O error: {error}; it refuses further work until the
//   server is restarted after the cause is fixed
// The refusals that follow log nothing. Called once the open and its setup transaction have
// succeeded, so that a failed open is reported as that open's error and not as a stop.
void watch_for_io_failure(const pelm::Database& database, const std::filesystem::path& path);

}  // namespace kavo::storage
