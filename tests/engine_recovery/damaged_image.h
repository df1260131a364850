// Damaged files: what the engine must do with any bytes at all is open them into a working
// database or refuse them with an error. Shared by the damaged-file test and the fuzz target.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pelm/database.h"
#include "pelm/table.h"
#include "pelm/testing/simulated_disk.h"

namespace pelm::test {

struct DamagedOutcome {
  bool opened = false;
  bool read_all = false;   // every table the workload names read without an error
  bool committed = false;  // a further write transaction committed
  bool reopened = false;
};

// Opens the image, reads what the tables the workloads use hold, writes and commits, closes and
// opens once more. Errors are answers; only a crash (a fatal assertion, a fault) is a failure.
inline DamagedOutcome exercise_image(std::vector<std::uint8_t> image) {
  using Text = std::string_view;
  DamagedOutcome outcome;
  auto disk = testing::SimulatedDisk::create(std::move(image));
  {
    auto db = Builder{}.create_with_backend(disk->backend());
    if (!db) return outcome;
    outcome.opened = true;
    if (auto r = db->begin_read()) {
      bool clean = true;
      for (const char* name : {"alpha", "beta", "gamma", "delta", "rows"}) {
        auto t = r->open_table<Text, Text>(name);
        if (!t) {
          clean = clean && t.error().is<TableError::TableDoesNotExist>();
          continue;
        }
        auto range = t->iter();
        if (!range) {
          clean = false;
          continue;
        }
        for (auto& item : *range) clean = clean && item.has_value();
        (void)t->get("k0001");
      }
      outcome.read_all = clean;
    }
    if (auto w = db->begin_write()) {
      bool ok = true;
      {
        auto t = w->open_table<Text, Text>("alpha");
        ok = t.has_value();
        if (ok) ok = t->insert("k0001", "after damage").has_value() && t->remove("k0002").has_value();
      }
      if (ok) {
        outcome.committed = w->commit().has_value();
      } else {
        (void)w->abort();
      }
    }
  }
  auto again = Builder{}.create_with_backend(disk->backend());
  outcome.reopened = again.has_value();
  return outcome;
}

}  // namespace pelm::test
